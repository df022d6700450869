#!/usr/bin/env python3
# zlib from its Debian source, built for the guest (Z_SOLO, with our small shims) by the benches that need
# real-world library code: recomp_scale_bench (imports it) and guest_speed_bench (runs it, through its target).
# The source is fetched here only, never by the normal build or the tests. Run as a program, it builds one guest
# ELF per level from zlib and the given sources, and copies zlib's sources into the work folder for the host's
# own build of them.
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tarfile

ZLIB_FILES = ["adler32", "compress", "crc32", "deflate", "infback", "inffast", "inflate", "inftrees", "trees",
              "uncompr", "zutil"]
ZLIB_HEADERS = ["zlib.h", "zconf.h", "zutil.h", "deflate.h", "inflate.h", "inffast.h", "inftrees.h", "inffixed.h",
                "trees.h", "crc32.h", "gzguts.h"]
# The guest's C library is not ours to bring: zlib without it (Z_SOLO) needs only these two.
SHIM_C = """typedef unsigned long size_t;
void* memcpy(void* d, const void* s, size_t n) { char* a = d; const char* b = s; while (n--) *a++ = *b++; return d; }
void* memset(void* d, int c, size_t n) { char* a = d; while (n--) *a++ = (char)c; return d; }
"""
GUEST_C_FLAGS = ["-mcpu=750", "-ffreestanding", "-fno-pic", "-fno-pie", "-fno-asynchronous-unwind-tables", "-DZ_SOLO",
                 "-w"]


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError(f"{shlex.join(cmd)} failed:\n{r.stdout[-3000:]}")
    return r.stdout


def apt_options(apt_dir):
    return ["-o", f"Dir::Etc::SourceList={apt_dir}/sources.list", "-o", "Dir::Etc::SourceParts=/dev/null",
            "-o", f"Dir::State::Lists={apt_dir}/lists", "-o", f"Dir::Cache={apt_dir}/cache",
            "-o", "Acquire::Check-Valid-Until=false", "-o", "APT::Get::List-Cleanup=false",
            "-o", f"APT::Sandbox::User={os.environ.get('USER') or 'root'}"]


# zlib's Debian source of bookworm, through apt with a source list of its own (the system's lists are left
# alone); setup.sh's private lists are used when they are there. apt checks what it fetches against the signed
# index. Returns the folder of the unpacked source.
def fetch_zlib(work):
    src = os.path.join(work, "zlib-src")
    done = os.path.join(src, ".complete")
    if os.path.exists(done):
        return next(os.path.join(src, d) for d in os.listdir(src) if d.startswith("zlib-") and os.path.isdir(os.path.join(src, d)))
    os.makedirs(src, exist_ok=True)
    apt_dir = os.path.join(os.environ.get("CVN_DEPS_DIR", os.path.expanduser("~/.cache/corvane-deps")), "apt")
    if not os.path.exists(os.path.join(apt_dir, "sources.list")):
        apt_dir = os.path.join(work, "apt")
        os.makedirs(os.path.join(apt_dir, "lists", "partial"), exist_ok=True)
        os.makedirs(os.path.join(apt_dir, "cache", "archives", "partial"), exist_ok=True)
        mirror = subprocess.run(["apt-get", "indextargets", "--format", "$(REPO_URI) $(RELEASE)"], stdout=subprocess.PIPE,
                                text=True).stdout.split("\n")
        uri = next((l.split()[0].rstrip("/") for l in mirror if l.endswith(" bookworm")), "http://deb.debian.org/debian")
        with open(os.path.join(apt_dir, "sources.list"), "w") as f:
            f.write(f"deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] {uri} bookworm main\n")
        run(["apt-get", *apt_options(apt_dir), "update"])
    run(["apt-get", *apt_options(apt_dir), "source", "--download-only", "zlib/bookworm"], cwd=src)
    orig = next(f for f in os.listdir(src) if ".orig.tar." in f)
    with tarfile.open(os.path.join(src, orig)) as t:
        t.extractall(src, filter="data")
    open(done, "w").close()
    return fetch_zlib(work)


# One guest ELF per (tag, flags) level: start.S, the shims, the extra sources and zlib, all at that level, linked
# with libgcc (-Os saves registers through its routines). Returns the ELFs' paths, <out>/<name>_<tag>.elf.
def build_guest(tools, work, out, name, levels, sources=(), includes=(), extra_c=None, ld_flags=()):
    src = fetch_zlib(work)
    os.makedirs(out, exist_ok=True)
    libgcc = run([tools.guest_cc, "-print-libgcc-file-name"]).strip()
    include_flags = [f"-I{d}" for d in (src, *includes)]
    shim = os.path.join(out, f"{name}_shim.c")
    with open(shim, "w") as f:
        f.write(SHIM_C + (extra_c or ""))
    run([tools.guest_cc, "-E", "-x", "assembler-with-cpp", tools.start, "-o", os.path.join(out, "start.i")])
    run([tools.guest_as, "-mgekko", "-mregnames", os.path.join(out, "start.i"), "-o", os.path.join(out, "start.o")])
    elfs = []
    for tag, flags in levels:
        objs = [os.path.join(out, "start.o")]
        for c in [shim, *sources, *(os.path.join(src, n + ".c") for n in ZLIB_FILES)]:
            o = os.path.join(out, f"{name}_{tag}_{os.path.splitext(os.path.basename(c))[0]}.o")
            run([tools.guest_cc, *GUEST_C_FLAGS, *flags, *include_flags, "-c", c, "-o", o])
            objs.append(o)
        elf = os.path.join(out, f"{name}_{tag}.elf")
        run([tools.guest_ld, "-nostdlib", "-static", *ld_flags, "-T", tools.link_script, "-o", elf, *objs, libgcc])
        elfs.append(elf)
    return elfs


# zlib's sources and headers, copied where a host build finds them under names known before the fetch.
def copy_sources(work, dest):
    src = fetch_zlib(work)
    os.makedirs(dest, exist_ok=True)
    for f in [n + ".c" for n in ZLIB_FILES] + ZLIB_HEADERS:
        shutil.copyfile(os.path.join(src, f), os.path.join(dest, f))


def add_tool_args(ap):
    ap.add_argument("--guest-cc", required=True)
    ap.add_argument("--guest-as", required=True)
    ap.add_argument("--guest-ld", required=True)
    ap.add_argument("--link-script", required=True)
    ap.add_argument("--start", required=True)


def main():
    ap = argparse.ArgumentParser(description="zlib built for the guest from its Debian source")
    add_tool_args(ap)
    ap.add_argument("--work", required=True, help="where the source is fetched and unpacked")
    ap.add_argument("--out", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--level", action="append", default=[], help="TAG=FLAGS, for example Os=-Os")
    ap.add_argument("--source", action="append", default=[])
    ap.add_argument("--include", action="append", default=[])
    ap.add_argument("--ld-flags", default="")
    ap.add_argument("--host-sources", help="copy zlib's sources and headers into this folder")
    a = ap.parse_args()
    levels = [(tag, shlex.split(flags)) for tag, flags in (l.split("=", 1) for l in a.level)]
    try:
        build_guest(a, a.work, a.out, a.name, levels, a.source, a.include, ld_flags=shlex.split(a.ld_flags))
        if a.host_sources:
            copy_sources(a.work, a.host_sources)
    except RuntimeError as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

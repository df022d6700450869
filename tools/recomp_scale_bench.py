#!/usr/bin/env python3
# The translator at game scale, for the developers of tools/recomp (the recomp_scale_bench target runs it): it
# translates a large guest corpus (our own guest programs and zlib from its Debian source, built for the guest
# at -O2, -O3 -funroll-loops and -Os), compiles the generated files as the build does, and prints the bytes of C++
# per guest instruction, the compile time per 1,000 instructions, the slowest group file, the peak compiler memory
# and the estimate for a release of half a million instructions on 8 cores. zlib comes from tools/zlib_guest.py,
# which alone fetches its source, never for the normal build or the tests.
import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zlib_guest  # noqa: E402
from zlib_guest import run  # noqa: E402

ZLIB_LEVELS = [("O2", ["-O2"]), ("O3u", ["-O3", "-funroll-loops"]), ("Os", ["-Os"])]
RELEASE_SIZE = 500_000
# As tools/translate_disc.sh groups a release.
GROUPING = "--group-insns 3000"
CORES = 8


def build_zlib(a, work):
    return zlib_guest.build_guest(a, work, os.path.join(work, "zlib-guest"), "zlib", ZLIB_LEVELS,
                                  extra_c="int main(void) { return 0; }\n")


# The build's own compile of a generated file (its entry in compile_commands.json), as a template.
def compile_template(path, like):
    for e in json.load(open(path)):
        if os.path.basename(e["file"]) == like:
            args = e.get("arguments") or shlex.split(e["command"])
            keep, skip = [], 0
            for i, x in enumerate(args):
                if skip:
                    skip -= 1
                    continue
                if x in ("-o", "-MT", "-MF"):
                    skip = 1
                    continue
                if x in ("-c", "-MD") or x == e["file"] or os.path.basename(x) == like:
                    continue
                keep.append(x)
            return keep, e["directory"]
    raise RuntimeError(f"{like} is not in {path}: build the interp_bench target's translation once")


def translate(a, elf, out, ident):
    os.makedirs(out, exist_ok=True)
    funcs = os.path.join(out, "functions.txt")
    cfg = os.path.join(out, "bench.cfg")
    with open(cfg, "w") as f:
        f.write(f"id {ident}\n")
    run([a.recomp, "--image", elf, "--write-functions", funcs])
    t0 = time.monotonic()
    run([a.recomp, "--image", elf, "--functions", funcs, "--config", cfg, "--out", out, *a.recomp_args,
         "--report", os.path.join(out, "report.txt")])
    seconds = time.monotonic() - t0
    m = re.search(r"(\d+) instructions;", open(os.path.join(out, "report.txt")).read())
    files = sorted(os.path.join(out, f) for f in os.listdir(out) if re.fullmatch(ident + r"_\d+\.cpp", f))
    return int(m.group(1)), files, seconds


# Every file compiled with jobs at a time: per file its CPU seconds and peak memory, and the wall time of all.
def compile_all(files, template, cwd, jobs, obj_dir):
    os.makedirs(obj_dir, exist_ok=True)
    pending = list(enumerate(files))
    running, results = {}, {}
    t0 = time.monotonic()
    while pending or running:
        while pending and len(running) < jobs:
            i, f = pending.pop(0)
            cmd = [*template, "-I", os.path.dirname(f), "-c", f, "-o", os.path.join(obj_dir, f"{i}.o")]
            p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            running[p.pid] = (p, f)
        pid, status, ru = os.wait4(-1, 0)
        if pid not in running:
            continue
        p, f = running.pop(pid)
        text = p.stdout.read().decode(errors="replace")
        if status != 0:
            raise RuntimeError(f"compiling {f} failed:\n{text[-3000:]}")
        results[f] = (ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024.0, text.count("warning:"))
    return results, time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--recomp", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--compile-commands", required=True)
    ap.add_argument("--like", default="RBEN01_00.cpp", help="the generated file whose compile is the template")
    ap.add_argument("--guest-elfs", default="", help="a file listing our guest programs, one path a line")
    zlib_guest.add_tool_args(ap)
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("CVN_BENCH_JOBS", "0")) or os.cpu_count())
    ap.add_argument("--recomp-args", default=os.environ.get("CVN_BENCH_RECOMP_ARGS") or GROUPING,
                    help="the translator's grouping (for example --groups 8)")
    a = ap.parse_args()
    a.recomp_args = shlex.split(a.recomp_args)
    os.makedirs(a.work, exist_ok=True)

    corpus = []
    if a.guest_elfs and os.path.exists(a.guest_elfs):
        corpus += [l.strip() for l in open(a.guest_elfs) if l.strip()]
    corpus += build_zlib(a, a.work)
    template, cwd = compile_template(a.compile_commands, a.like)

    out_root = os.path.join(a.work, "out")
    shutil.rmtree(out_root, ignore_errors=True)
    insns, files, recomp_s, skipped = 0, [], 0.0, []
    for n, elf in enumerate(corpus):
        ident = f"SC{n:04d}"
        try:
            k, fs, s = translate(a, elf, os.path.join(out_root, ident), ident)
        except RuntimeError as e:
            skipped.append(f"{os.path.basename(elf)}: {str(e).splitlines()[-1] if str(e) else e}")
            continue
        insns += k
        files += fs
        recomp_s += s
    cpp_bytes = sum(os.path.getsize(f) for f in files)
    results, wall = compile_all(files, template, cwd, a.jobs, os.path.join(a.work, "obj"))
    cpu = sum(r[0] for r in results.values())
    slowest = max(results.items(), key=lambda kv: kv[1][0])
    biggest = max(results.items(), key=lambda kv: kv[1][1])
    warnings = sum(r[2] for r in results.values())
    scale = RELEASE_SIZE / max(insns, 1)
    # A player's build: the translation (one process) and then the group files on 8 cores; no file can take
    # less than the slowest one of the same size does here.
    estimate = recomp_s * scale + max(cpu * scale / CORES, slowest[1][0])

    print(f"recomp_scale_bench: {len(corpus) - len(skipped)} programs, {insns} guest instructions, {len(files)} group files")
    for s in skipped:
        print(f"  skipped {s}")
    print(f"  C++ per guest instruction:          {cpp_bytes / max(insns, 1):8.1f} bytes ({cpp_bytes / 1e6:.1f} MB)")
    print(f"  compile per 1,000 instructions:     {wall / max(insns, 1) * 1000:8.3f} s with {a.jobs} jobs "
          f"({wall:.1f} s wall, {cpu:.1f} s CPU, {cpu / max(insns, 1) * 1000:.3f} CPU s per 1,000)")
    print(f"  slowest group file:                 {slowest[1][0]:8.1f} s ({os.path.relpath(slowest[0], out_root)})")
    print(f"  peak compiler memory:               {biggest[1][1]:8.0f} MB ({os.path.relpath(biggest[0], out_root)}); "
          f"{CORES} such at once {CORES * biggest[1][1] / 1024:.1f} GB")
    print(f"  translation:                        {recomp_s:8.1f} s ({recomp_s / max(insns, 1) * 1000:.3f} s per 1,000)")
    print(f"  half a million instructions, {CORES} cores: {estimate / 60:6.1f} min (translation {recomp_s * scale / 60:.1f} min)")
    if warnings:
        print(f"  compiler warnings: {warnings}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

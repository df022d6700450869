#!/usr/bin/env bash
# Sets up a Debian 12 (bookworm) machine to build, test and run Corvane, then builds it.
#
#   ./setup.sh              packages, dependencies, configure and build (into ./build)
#   ./setup.sh --deps-only  packages and dependencies only
#
# What bookworm lacks (SDL 3.4, Dear ImGui docking, rcheevos, magic_enum, Dawn) is built from Debian's own
# source packages into a versioned cache outside the repository, so each machine builds it once:
#   CVN_DEPS_DIR   cache folder (default ~/.cache/corvane-deps)
#   CVN_BUILD_DIR  build folder (default ./build)
#   CVN_JOBS       parallel jobs (default: all cores)
#   CVN_TIMINGS    a file to which each step appends "<step><TAB><seconds>" (test.sh's summary)
# Newer suites are reached only through a private apt configuration for *source* lists; the system's own apt
# sources are never changed. Every download is checked against the hash of a signed index (or a pinned hash).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
deps_only=0
for a in "$@"; do
  case "$a" in
    --deps-only) deps_only=1 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "setup.sh: unknown option '$a' (try --help)" >&2; exit 2 ;;
  esac
done

CACHE=${CVN_DEPS_DIR:-$HOME/.cache/corvane-deps}
BUILD=${CVN_BUILD_DIR:-$here/build}
JOBS=${CVN_JOBS:-$(nproc)}
STEP="start"
started=$(date +%s)

trap 'rc=$?; if [ $rc -ne 0 ]; then echo "setup.sh: FAILED in step: $STEP (exit status $rc; details above)" >&2; fi' EXIT

say() { printf 'setup: %s\n' "$*"; }
step_started=$started
timed() { # STEP: the seconds since the last timed step, for test.sh's summary
  local now; now=$(date +%s)
  [ -z "${CVN_TIMINGS:-}" ] || printf 'set-up: %s\t%d\n' "$1" "$(( now - step_started ))" >>"$CVN_TIMINGS"
  step_started=$now
}
die() { echo "setup.sh: $*" >&2; exit 1; }

if [ "$(id -u)" -eq 0 ]; then SUDO=(); elif command -v sudo >/dev/null; then SUDO=(sudo); else
  die "needs root or sudo to install packages"; fi

# ---------------------------------------------------------------------------------------------------------------
STEP="system packages"
mapfile -t want < <(sed -e 's/#.*//' "$here/tools/deps/packages.txt" | tr ' \t' '\n\n' | sed '/^$/d')
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${#missing[@]} packages: ${missing[*]}"
  "${SUDO[@]}" apt-get update -q
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

timed packages
mkdir -p "$CACHE/downloads" "$CACHE/prefix" "$CACHE/work"

# ---------------------------------------------------------------------------------------------------------------
# Private apt configuration for the source lists of newer suites (read lazily: only when something must be fetched).
STEP="private source lists"
APT_DIR="$CACHE/apt"
APT_OPTS=(-o "Dir::Etc::SourceList=$APT_DIR/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
          -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache"
          -o "Acquire::Check-Valid-Until=false" -o "APT::Get::List-Cleanup=false"
          -o "APT::Sandbox::User=$(id -un)")
apt_ready=0
debian_mirror() {
  if [ -n "${CVN_DEBIAN_MIRROR:-}" ]; then echo "${CVN_DEBIAN_MIRROR%/}"; return; fi
  # The mirror the system itself uses for its main suite.
  local codename; codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null \
    | awk -v c="$codename" '$2 == c {print $1; exit}' | sed 's#/$##'
}
apt_private() {
  [ $apt_ready -eq 1 ] && return 0
  local m; m=$(debian_mirror)
  [ -n "$m" ] || die "cannot tell which Debian mirror this system uses (set CVN_DEBIAN_MIRROR)"
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  local key=/usr/share/keyrings/debian-archive-keyring.gpg
  : >"$APT_DIR/sources.list"
  for s in sid forky trixie bookworm; do
    echo "deb-src [signed-by=$key] $m $s main" >>"$APT_DIR/sources.list"
  done
  echo "$m" >"$APT_DIR/mirror"
  say "reading the source lists of newer suites (private configuration)"
  apt-get "${APT_OPTS[@]}" update -q >/dev/null
  apt_ready=1
}

# fetch_orig PKG PIN ACCEPT_REGEX -> sets FETCHED_VERSION and FETCHED_FILE (the .orig tarball, hash-checked).
# Tries the pinned version first, then every listed version that matches ACCEPT_REGEX, newest first.
# A pinned version may be one the indexes no longer list but the pool still serves: its path and hash are in PINNED.
declare -A PINNED=(
  ["libsdl3=3.4.16+ds-1"]="pool/main/libs/libsdl3/libsdl3_3.4.16%2bds.orig.tar.xz c0499ff0fb7b8d5849b943b80a334c7fa4aaa3f3e58d579fe935f8dcae552865"
)
download_checked() { # URL FILE SHA256
  local url=$1 out=$2 sum=$3
  if [ -f "$out" ] && echo "$sum  $out" | sha256sum -c --status; then return 0; fi
  rm -f "$out.part"
  curl -fsSL --retry 2 -o "$out.part" "$url" || { rm -f "$out.part"; return 1; }
  if ! echo "$sum  $out.part" | sha256sum -c --status; then
    echo "setup: $url does not match its published hash; not used" >&2; rm -f "$out.part"; return 1
  fi
  mv "$out.part" "$out"
}
fetch_orig() {
  local pkg=$1 pin=$2 accept=$3
  local cands=("$pin") v
  # An already downloaded, checked tarball of the pin needs no lists at all.
  if [ -f "$CACHE/downloads/$pkg=$pin.ok" ] && [ -f "$(cat "$CACHE/downloads/$pkg=$pin.ok")" ]; then
    FETCHED_VERSION=$pin; FETCHED_FILE=$(cat "$CACHE/downloads/$pkg=$pin.ok"); return 0
  fi
  apt_private
  while read -r v; do [ "$v" != "$pin" ] && cands+=("$v"); done < <(
    apt-cache "${APT_OPTS[@]}" showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | grep -E "$accept" | sort -u \
      | sort -r -V)
  local m; m=$(cat "$APT_DIR/mirror")
  for v in "${cands[@]}"; do
    local lines url name sum
    lines=$(cd "$CACHE/work" && apt-get "${APT_OPTS[@]}" source --print-uris -q "$pkg=$v" 2>/dev/null \
              | grep "^'" | grep '\.orig\.tar\.' || true)
    if [ -z "$lines" ] && [ -n "${PINNED[$pkg=$v]:-}" ]; then
      read -r path sum <<<"${PINNED[$pkg=$v]}"
      lines="'$m/$path' $(basename "${path//%2b/+}") 0 SHA256:$sum"
    fi
    [ -n "$lines" ] || { say "$pkg $v is not listed"; continue; }
    url=$(echo "$lines" | head -n1 | awk '{print $1}' | tr -d "'")
    name=$(echo "$lines" | head -n1 | awk '{print $2}')
    sum=$(echo "$lines" | head -n1 | awk '{print $4}' | sed 's/^SHA256://')
    [ ${#sum} -eq 64 ] || { say "$pkg $v: no SHA256 in the index; skipped"; continue; }
    if download_checked "$url" "$CACHE/downloads/$name" "$sum"; then
      [ "$v" = "$pin" ] || say "NOTE: $pkg $pin is no longer served; building $v instead"
      FETCHED_VERSION=$v; FETCHED_FILE="$CACHE/downloads/$name"
      echo "$FETCHED_FILE" >"$CACHE/downloads/$pkg=$v.ok"
      return 0
    fi
    say "$pkg $v is listed but not served; trying the next version"
  done
  die "no version of the source package $pkg could be downloaded (tried: ${cands[*]})"
}

# Which version of each dependency is built, for the record and for later runs.
record() { # NAME VERSION PREFIX
  mkdir -p "$CACHE"
  { grep -v "^$1 " "$CACHE/versions.txt" 2>/dev/null || true; echo "$1 $2 $3"; } >"$CACHE/versions.txt.new"
  mv "$CACHE/versions.txt.new" "$CACHE/versions.txt"
}
built() { # NAME -> prints the prefix if a finished build is recorded
  local line; line=$(grep "^$1 " "$CACHE/versions.txt" 2>/dev/null | tail -n1) || return 1
  local p; p=$(echo "$line" | awk '{print $3}')
  [ -n "$p" ] && [ -f "$p/.complete" ] && echo "$p"
}
fresh_dir() { rm -rf "$1"; mkdir -p "$1"; }

# ---------------------------------------------------------------------------------------------------------------
STEP="SDL 3"
if ! SDL_PREFIX=$(built sdl3); then
  fetch_orig libsdl3 3.4.16+ds-1 '^3\.4\.'
  ver=${FETCHED_VERSION%%+*}
  SDL_PREFIX="$CACHE/prefix/sdl3-$ver"
  w="$CACHE/work/sdl3"; fresh_dir "$w"
  say "building SDL $ver"
  tar -xf "$FETCHED_FILE" -C "$w" --strip-components=1
  cmake -S "$w" -B "$w/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$SDL_PREFIX" \
    -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF -DSDL_INSTALL_TESTS=OFF \
    -DSDL_X11=ON -DSDL_WAYLAND=ON -DSDL_PIPEWIRE=ON -DSDL_PULSEAUDIO=ON -DSDL_ALSA=ON -DSDL_VULKAN=ON >"$w/configure.log" \
    || { tail -n 40 "$w/configure.log"; false; }
  cmake --build "$w/build" -j "$JOBS" >"$w/build.log" || { tail -n 40 "$w/build.log"; false; }
  rm -rf "$SDL_PREFIX"; cmake --install "$w/build" >/dev/null
  grep -q 'SDL_GAMEPAD_TYPE_GAMECUBE' "$SDL_PREFIX/include/SDL3/SDL_gamepad.h" \
    || die "SDL $ver lacks SDL_GAMEPAD_TYPE_GAMECUBE; SDL 3.4 or newer is needed"
  touch "$SDL_PREFIX/.complete"; record sdl3 "$FETCHED_VERSION" "$SDL_PREFIX"; rm -rf "$w"
fi

# ---------------------------------------------------------------------------------------------------------------
# Dear ImGui, docking branch: the core from openMSX's copy, the back ends and the FreeType builder from the imgui
# package (whose imconfig.h is the stock one). Compiled by our own CMake list.
STEP="Dear ImGui"
if ! IMGUI_DIR=$(built imgui); then
  fetch_orig openmsx 21.0+dfsg-3 '^2[1-9]\.'; msx_file=$FETCHED_FILE; msx_ver=$FETCHED_VERSION
  fetch_orig imgui 1.92.2b+ds-1 '^1\.9[2-9]'; gui_file=$FETCHED_FILE; gui_ver=$FETCHED_VERSION
  w="$CACHE/work/imgui"; fresh_dir "$w"; mkdir -p "$w/msx" "$w/gui"
  tar -xf "$msx_file" -C "$w/msx" --strip-components=1 --wildcards '*/src/3rdparty/imgui/*'
  tar -xf "$gui_file" -C "$w/gui" --strip-components=1
  core="$w/msx/src/3rdparty/imgui"
  v_core=$(sed -n 's/^#define IMGUI_VERSION  *"\(.*\)"/\1/p' "$core/imgui.h")
  v_back=$(sed -n 's/^#define IMGUI_VERSION  *"\(.*\)"/\1/p' "$w/gui/imgui.h")
  grep -q 'IMGUI_HAS_DOCK' "$core/imgui.h" || die "openMSX $msx_ver's ImGui is not the docking branch"
  [ "$v_core" = "$v_back" ] || die "ImGui core $v_core (openMSX $msx_ver) and back ends $v_back (imgui $gui_ver) differ"
  IMGUI_DIR="$CACHE/prefix/imgui-$v_core-docking"
  fresh_dir "$IMGUI_DIR"; mkdir -p "$IMGUI_DIR/backends" "$IMGUI_DIR/misc/freetype"
  for f in "$core"/*.h "$core"/*.cc; do
    b=$(basename "$f"); case "$b" in imconfig.h|imgui_impl_*) continue ;; esac
    cp "$f" "$IMGUI_DIR/${b%.cc}$( [ "${b##*.}" = cc ] && echo .cpp)"
  done
  cp "$w/gui/imconfig.h" "$IMGUI_DIR/"
  cp "$w/gui/backends/imgui_impl_sdl3."{h,cpp} "$w/gui/backends/imgui_impl_wgpu."{h,cpp} \
     "$w/gui/backends/imgui_impl_sdlrenderer3."{h,cpp} "$IMGUI_DIR/backends/"
  cp "$w/gui/misc/freetype/imgui_freetype."{h,cpp} "$IMGUI_DIR/misc/freetype/"
  [ -f "$w/gui/LICENSE.txt" ] && cp "$w/gui/LICENSE.txt" "$IMGUI_DIR/"
  echo "$v_core" >"$IMGUI_DIR/VERSION"
  touch "$IMGUI_DIR/.complete"; record imgui "$v_core-docking(openmsx-$msx_ver,imgui-$gui_ver)" "$IMGUI_DIR"; rm -rf "$w"
fi
# Caches built before the SDL 2D renderer back end was needed get its two files from the same imgui tarball.
if [ ! -f "$IMGUI_DIR/backends/imgui_impl_sdlrenderer3.cpp" ]; then
  fetch_orig imgui 1.92.2b+ds-1 '^1\.9[2-9]'
  w="$CACHE/work/imgui-sdlrenderer3"; fresh_dir "$w"
  tar -xf "$FETCHED_FILE" -C "$w" --strip-components=1 --wildcards '*/backends/imgui_impl_sdlrenderer3.*'
  v_back=$(tar -xOf "$FETCHED_FILE" --wildcards '*/imgui.h' | sed -n 's/^#define IMGUI_VERSION  *"\(.*\)"/\1/p' | head -n1)
  [ "$v_back" = "$(cat "$IMGUI_DIR/VERSION")" ] || die "imgui $FETCHED_VERSION's back ends ($v_back) differ from the built core"
  for f in h cpp; do
    cp "$w/backends/imgui_impl_sdlrenderer3.$f" "$IMGUI_DIR/backends/.imgui_impl_sdlrenderer3.$f.part"
    mv "$IMGUI_DIR/backends/.imgui_impl_sdlrenderer3.$f.part" "$IMGUI_DIR/backends/imgui_impl_sdlrenderer3.$f"
  done
  rm -rf "$w"
fi

# ---------------------------------------------------------------------------------------------------------------
STEP="rcheevos"
if ! RC_DIR=$(built rcheevos); then
  fetch_orig rcheevos 11.6.0-1 '^1[1-9]\.'
  ver=${FETCHED_VERSION%%-*}
  RC_DIR="$CACHE/prefix/rcheevos-$ver"; fresh_dir "$RC_DIR"
  tar -xf "$FETCHED_FILE" -C "$RC_DIR" --strip-components=1
  [ -f "$RC_DIR/include/rc_client.h" ] || die "rcheevos $ver has no rc_client.h"
  touch "$RC_DIR/.complete"; record rcheevos "$FETCHED_VERSION" "$RC_DIR"
fi

# ---------------------------------------------------------------------------------------------------------------
STEP="magic_enum"
if ! ME_DIR=$(built magic_enum); then
  fetch_orig magic-enum 0.9.7-1 '^0\.9\.'
  ver=${FETCHED_VERSION%%-*}
  ME_DIR="$CACHE/prefix/magic_enum-$ver"; fresh_dir "$ME_DIR"
  w="$CACHE/work/magic_enum"; fresh_dir "$w"
  tar -xf "$FETCHED_FILE" -C "$w" --strip-components=1
  mkdir -p "$ME_DIR/include"
  if [ -d "$w/include/magic_enum" ]; then cp -r "$w/include/magic_enum" "$ME_DIR/include/"
  else mkdir -p "$ME_DIR/include/magic_enum" && cp "$w"/include/*.hpp "$ME_DIR/include/magic_enum/"; fi
  touch "$ME_DIR/.complete"; record magic_enum "$FETCHED_VERSION" "$ME_DIR"; rm -rf "$w"
fi

# ---------------------------------------------------------------------------------------------------------------
# Dawn, from the chromium source package (the only one served whose tarball carries Dawn and all it needs).
# The tree Dawn needs is cut out once and kept, compressed, so a rebuild never needs the 941 MB tarball again.
STEP="Dawn"
if ! DAWN_PREFIX=$(built dawn); then
  trimmed=$(ls -t "$CACHE"/downloads/dawn-src-*.tar.zst 2>/dev/null | head -n1 || true)
  if [ -z "$trimmed" ]; then
    fetch_orig chromium 150.0.7871.100-1~deb12u1 '^1[5-9][0-9]\.'
    cver=${FETCHED_VERSION%%-*}
    w="$CACHE/work/dawn-cut"; fresh_dir "$w"
    say "cutting Dawn's tree out of chromium $cver"
    top="chromium-$cver/third_party"
    dirs=(dawn abseil-cpp jinja2 markupsafe spirv-tools spirv-headers vulkan-headers vulkan-utility-libraries)
    pats=(); for d in "${dirs[@]}"; do pats+=("$top/$d/*"); done
    xz -dc -T0 "$FETCHED_FILE" | tar -x -C "$w" --strip-components=1 --wildcards \
      --exclude="$top/dawn/third_party/gn" --exclude="$top/dawn/third_party/directx-shader-compiler" \
      --exclude="$top/dawn/third_party/OpenGL-Registry/src/specs" \
      --exclude="$top/dawn/third_party/OpenGL-Registry/src/extensions" \
      --exclude="$top/dawn/webgpu-cts" --exclude="$top/dawn/docs" --exclude="$top/dawn/infra" \
      --exclude="$top/dawn/third_party/benchmark_shaders" "${pats[@]}"
    for d in "${dirs[@]}"; do [ -d "$w/third_party/$d" ] || die "chromium $cver has no third_party/$d"; done
    trimmed="$CACHE/downloads/dawn-src-$cver.tar.zst"
    tar -C "$w" -cf - third_party | zstd -q -T0 -19 -o "$trimmed.part" && mv "$trimmed.part" "$trimmed"
    rm -rf "$w"
    # The trimmed tree is all a rebuild needs; the full tarball only takes room.
    rm -f "$FETCHED_FILE"
  fi
  cver=$(basename "$trimmed" .tar.zst); cver=${cver#dawn-src-}
  DAWN_PREFIX="$CACHE/prefix/dawn-chromium-$cver"
  w="$CACHE/work/dawn"; fresh_dir "$w"
  zstd -dc -T0 "$trimmed" | tar -x -C "$w"
  S="$w/third_party"
  python3 "$here/tools/deps/dawn_lavapipe.py" "$S/dawn"
  py=$(command -v /usr/bin/python3 || command -v python3)
  say "building Dawn (chromium $cver); this takes several minutes"
  CC=clang-19 CXX=clang++-19 cmake -S "$S/dawn" -B "$w/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$DAWN_PREFIX" -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
    -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld -DPython3_EXECUTABLE="$py" \
    -DDAWN_FETCH_DEPENDENCIES=OFF -DDAWN_BUILD_MONOLITHIC_LIBRARY=SHARED -DDAWN_ENABLE_INSTALL=ON \
    -DDAWN_BUILD_SAMPLES=OFF -DDAWN_BUILD_TESTS=OFF -DDAWN_BUILD_BENCHMARKS=OFF -DDAWN_BUILD_PROTOBUF=OFF \
    -DTINT_BUILD_TESTS=OFF -DTINT_BUILD_CMD_TOOLS=OFF -DTINT_BUILD_GLSL_VALIDATOR=OFF -DTINT_BUILD_IR_BINARY=OFF \
    -DDAWN_ENABLE_VULKAN=ON -DDAWN_ENABLE_OPENGLES=ON -DDAWN_ENABLE_DESKTOP_GL=ON -DDAWN_ENABLE_NULL=ON \
    -DDAWN_USE_X11=ON -DDAWN_USE_WAYLAND=ON -DDAWN_USE_GLFW=OFF \
    -DDAWN_ABSEIL_DIR="$S/abseil-cpp" -DDAWN_JINJA2_DIR="$S/jinja2" -DDAWN_MARKUPSAFE_DIR="$S/markupsafe" \
    -DDAWN_SPIRV_TOOLS_DIR="$S/spirv-tools/src" -DDAWN_SPIRV_HEADERS_DIR="$S/spirv-headers/src" \
    -DDAWN_VULKAN_HEADERS_DIR="$S/vulkan-headers/src" \
    -DDAWN_VULKAN_UTILITY_LIBRARIES_DIR="$S/vulkan-utility-libraries/src" >"$w/configure.log" 2>&1 \
    || { tail -n 60 "$w/configure.log"; false; }
  cmake --build "$w/build" -j "$JOBS" >"$w/build.log" 2>&1 || { grep -B2 -A12 -m3 'error' "$w/build.log" | head -n 80; false; }
  rm -rf "$DAWN_PREFIX"; cmake --install "$w/build" >/dev/null
  [ -f "$DAWN_PREFIX/include/webgpu/webgpu.h" ] || die "Dawn installed no webgpu/webgpu.h"
  touch "$DAWN_PREFIX/.complete"; record dawn "chromium-$cver" "$DAWN_PREFIX"; rm -rf "$w"
fi

# ---------------------------------------------------------------------------------------------------------------
STEP="dependency file"
deps_file="$CACHE/deps.cmake"
cat >"$deps_file.new" <<EOF
# Written by setup.sh: where the dependencies bookworm lacks were built.
set(CVN_SDL3_PREFIX "$SDL_PREFIX")
set(CVN_DAWN_PREFIX "$DAWN_PREFIX")
set(CVN_IMGUI_DIR "$IMGUI_DIR")
set(CVN_RCHEEVOS_DIR "$RC_DIR")
set(CVN_MAGIC_ENUM_DIR "$ME_DIR")
EOF
mv "$deps_file.new" "$deps_file"
say "dependencies:"; sed 's/^/  /' "$CACHE/versions.txt"
timed dependencies

[ $deps_only -eq 1 ] && { say "done in $(( $(date +%s) - started )) s"; exit 0; }

# ---------------------------------------------------------------------------------------------------------------
STEP="configure"
cmake -S "$here" -B "$BUILD" -G Ninja -DCVN_DEPS_FILE="$deps_file" >/dev/null \
  || { cmake -S "$here" -B "$BUILD" -G Ninja -DCVN_DEPS_FILE="$deps_file"; false; }
timed configure
STEP="build"
cmake --build "$BUILD" -j "$JOBS"
timed build
STEP="done"
say "built into $BUILD in $(( $(date +%s) - started )) s"

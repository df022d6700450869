#!/usr/bin/env bash
# Translates the game code of the player's own disc into rt/generated/<ID>/ and rebuilds the program, which then
# runs that release translated. Nothing it writes is ever committed (.gitignore).
#   tools/translate_disc.sh DISC [--module DISCPATH@ADDR]...
#   DISC     the disc image (.iso, .gcm, .ciso, .wia or .rvz)
#   --module the disc file that holds a code module of the game and the address it loads at, as long as
#            config/<ID>/layout.txt does not name it; the translator lists the disc's files when one is missing
#   CVN_BUILD_DIR  the build folder (default: build/, made by setup.sh when missing)
#   CVN_GROUPS     generated files to compile in parallel (default 32)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CVN_BUILD_DIR:-$here/build}
if [ $# -lt 1 ] || [ "${1:0:2}" = "--" ]; then
  sed -n '4,10s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2
  exit 2
fi
disc=$1
shift

[ -f "$build/build.ninja" ] || "$here/setup.sh"
cmake --build "$build" --target recomp
recomp="$build/tools/recomp"

id=$("$recomp" --disc "$disc" --disc-id)
if [ ! -f "$here/config/$id/symbols.txt" ]; then
  echo "translate_disc: $disc holds the game ID $id, which is no release Corvane knows (GKVE52, GKVP52 or GKVJ71)" >&2
  exit 1
fi
out="$here/rt/generated/$id"
"$recomp" --disc "$disc" --release "$here/config/$id" "$@" --out "$out" --groups "${CVN_GROUPS:-32}" \
  --report "$out/${id}_report.txt"
echo "translate_disc: $id translated into $out (coverage: $out/${id}_report.txt); rebuilding the program"
# The build sees the new folder by itself (its file list is checked at every build).
cmake --build "$build" --target corvane
echo "translate_disc: done; run $build/corvane --disc $disc"

#!/usr/bin/env bash
# Translates the game code of the player's own disc into rt/generated/<ID>/ and rebuilds the program, which then
# runs that release translated. Nothing it writes is ever committed (.gitignore).
#   tools/translate_disc.sh DISC [--module DISCPATH@ADDR]...
#   DISC     the disc image (.iso, .gcm, .ciso, .wia or .rvz)
#   --module the disc file that holds a code module of the game and the address it loads at, as long as
#            config/<ID>/layout.txt does not name it; the translator lists the disc's files when one is missing
#   CVN_BUILD_DIR  the build folder (default: build/, made by setup.sh when missing)
#   CVN_GROUPS     generated files to compile in parallel (default: one per 3,000 guest instructions)
#   CVN_JOBS       compile jobs (default: all cores)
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
jobs=${CVN_JOBS:-$(nproc)}
started=$(date +%s)
elapsed() { local s=$(( $(date +%s) - started )); printf '%d:%02d' $((s / 60)) $((s % 60)); }
# The compile takes about this many CPU seconds per 1,000 guest instructions (recomp_scale_bench, one core of
# the machine it was measured on); the last build's own figure replaces it when there is one.
rate_file="$build/translate_disc_rate"
rate=$(cat "$rate_file" 2>/dev/null || echo 10)
# Per file the headers cost about 1.5 s; the translation itself about 0.2 s per 1,000 instructions, on one core.
estimate() { echo $(( ($1 * rate / 1000 + 15 * $1 / 30000) / jobs + $1 / 5000 )); }
echo "translate_disc: $id has about 500,000 guest instructions: about $(( $(estimate 500000) / 60 + 1 )) minutes" \
     "on this machine with $jobs jobs"
if [ -n "${CVN_GROUPS:-}" ]; then grouping=(--groups "$CVN_GROUPS"); else grouping=(--group-insns 3000); fi
"$recomp" --disc "$disc" --release "$here/config/$id" "$@" --out "$out" "${grouping[@]}" --progress \
  --report "$out/${id}_report.txt" 2>&1 | while IFS= read -r l; do echo "$l [$(elapsed)]"; done
[ "${PIPESTATUS[0]}" -eq 0 ] || exit 1
insns=$(sed -n 's/.* \([0-9]*\) instructions;.*/\1/p' "$out/${id}_report.txt")
groups=$(find "$out" -maxdepth 1 -name "${id}_[0-9]*.cpp" | wc -l)
echo "translate_disc: $id translated into $out ($insns instructions in $groups files; coverage:" \
     "$out/${id}_report.txt); compiling, about $(( $(estimate "${insns:-500000}") / 60 + 1 )) minutes [$(elapsed)]"
# The build sees the new folder by itself (its file list is checked at every build). Ninja names each file it
# compiles; the generated ones are counted.
compile_start=$(date +%s)
n=0
set +e
cmake --build "$build" --target corvane -j "$jobs" 2>&1 | while IFS= read -r l; do
  case "$l" in
    *"/${id}_"[0-9]*.cpp.o*) n=$((n + 1)); echo "translate_disc: compiled $n of $groups group files [$(elapsed)]" ;;
    *FAILED*|*error*|*warning*) echo "$l" ;;
  esac
done
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || { echo "translate_disc: the build failed (see above)" >&2; exit 1; }
spent=$(( $(date +%s) - compile_start ))
[ "${insns:-0}" -gt 100000 ] && echo $(( spent * jobs * 1000 / insns )) >"$rate_file"
echo "translate_disc: done in $(elapsed); run $build/corvane --disc $disc"

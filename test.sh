#!/usr/bin/env bash
# Runs every test. Set-up (packages, dependencies, build) comes first, so a fresh clone on a fresh machine passes.
# Then the suite runs again under the sanitizers (tests/sanitizer/run.sh): all of it with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/, the thread tests with ThreadSanitizer in build-tsan/. It ends with the
# seconds each step took, also when a step failed.
#   CVN_TEST_JOBS   tests run at once (default: all cores); GPU tests share the slots of tests/resources.json
#   CVN_SANITIZERS  sanitizer runs after the normal one: "asan tsan" (default), "asan", "tsan" or "none"
#   extra arguments go to the normal run's ctest (for example: ./test.sh -L deps); the sanitizer runs then follow
#   only when CVN_SANITIZERS asks for them
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${CVN_BUILD_DIR:-$here/build}

# Each step appends "<step><TAB><seconds>" to this file (setup.sh and tests/sanitizer/run.sh too).
CVN_TIMINGS=$(mktemp "${TMPDIR:-/tmp}/cvn-timings.XXXXXX")
export CVN_TIMINGS
all_started=$(date +%s)
summary() {
  local rc=$? step secs
  echo "test.sh: seconds per step"
  while IFS=$'\t' read -r step secs; do printf 'test.sh:   %-22s %6d\n' "$step" "$secs"; done <"$CVN_TIMINGS"
  printf 'test.sh:   %-22s %6d\n' "all" "$(( $(date +%s) - all_started ))"
  rm -f "$CVN_TIMINGS"
  return $rc
}
trap summary EXIT

"$here/setup.sh"
started=$(date +%s)
status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "${CVN_TEST_JOBS:-$(nproc)}" \
  --resource-spec-file "$here/tests/resources.json" "$@" || status=$?
printf 'normal run\t%d\n' "$(( $(date +%s) - started ))" >>"$CVN_TIMINGS"
[ $status -eq 0 ] || exit $status
runs=${CVN_SANITIZERS-}
[ -z "$runs" ] && [ $# -eq 0 ] && runs="asan tsan"
[ "$runs" = none ] && runs=""
if [ -n "$runs" ]; then CVN_SANITIZERS="$runs" "$here/tests/sanitizer/run.sh"; fi

#!/usr/bin/env bash
# Runs every test. Set-up (packages, dependencies, build) comes first, so a fresh clone on a fresh machine passes.
# Then the suite runs again under the sanitizers (tests/sanitizer/run.sh): all of it with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/, the thread tests with ThreadSanitizer in build-tsan/.
#   CVN_TEST_JOBS   tests run at once (default: all cores); GPU tests share the slots of tests/resources.json
#   CVN_SANITIZERS  sanitizer runs after the normal one: "asan tsan" (default), "asan", "tsan" or "none"
#   extra arguments go to the normal run's ctest (for example: ./test.sh -L deps); the sanitizer runs then follow
#   only when CVN_SANITIZERS asks for them
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$here/setup.sh"
build=${CVN_BUILD_DIR:-$here/build}
started=$(date +%s)
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "${CVN_TEST_JOBS:-$(nproc)}" \
  --resource-spec-file "$here/tests/resources.json" "$@"
echo "test.sh: the normal run took $(( $(date +%s) - started )) s"
runs=${CVN_SANITIZERS-}
[ -z "$runs" ] && [ $# -eq 0 ] && runs="asan tsan"
[ "$runs" = none ] && runs=""
if [ -n "$runs" ]; then CVN_SANITIZERS="$runs" "$here/tests/sanitizer/run.sh"; fi

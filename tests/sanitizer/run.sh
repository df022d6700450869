#!/usr/bin/env bash
# The suite again under the sanitizers, after the normal run (test.sh calls this): every test in an
# AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/), the thread tests in a ThreadSanitizer build
# (build-tsan/). The two builds are configured and built at the same time, on the normal build's dependencies;
# benchmarks and their smoke tests (label bench) are left out of them. Any report fails its test; leaks and races
# inside the libraries we do not build are suppressed in lsan.supp and tsan.supp beside this script, and nowhere
# else.
#   CVN_SANITIZERS  the runs: "asan tsan" (default), "asan" or "tsan"
#   CVN_JOBS        build jobs of each build (default: all cores); CVN_TEST_JOBS tests run at once
#   CVN_DEPS_DIR    the dependency cache, as for setup.sh
#   CVN_TIMINGS     a file to which each build and run appends "<step><TAB><seconds>" (test.sh's summary)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here="$root/tests/sanitizer"
deps_file=${CVN_DEPS_DIR:-$HOME/.cache/corvane-deps}/deps.cmake
jobs=${CVN_JOBS:-$(nproc)}
test_jobs=${CVN_TEST_JOBS:-$(nproc)}
runs=${CVN_SANITIZERS:-asan tsan}

# The programs keep their own alternate signal stack (the crash reports run on it); a report ends the process
# with a status of its own. keep_loaded.c is preloaded ahead of AddressSanitizer's runtime (so the link-order
# check is off) to keep the drivers' names on their leaks.
export ASAN_OPTIONS="detect_leaks=1:use_sigaltstack=0:allow_user_segv_handler=1:detect_stack_use_after_return=0:exitcode=66:verify_asan_link_order=0"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=66"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$here/tsan.supp"

say() { printf 'sanitizers: %s\n' "$*"; }
timed() { # STEP SINCE
  [ -z "${CVN_TIMINGS:-}" ] || printf '%s\t%d\n' "$1" "$(( $(date +%s) - $2 ))" >>"$CVN_TIMINGS"
}
t0=$(date +%s)

# build NAME SANITIZE TARGET: configures and builds build-NAME, its output in build-NAME/build.log.
build() {
  local dir="$root/build-$1" t; t=$(date +%s)
  mkdir -p "$dir"
  { cmake -S "$root" -B "$dir" -G Ninja -DCVN_DEPS_FILE="$deps_file" -DCVN_SANITIZE="$2" \
      && cmake --build "$dir" -j "$jobs" --target "$3"; } >"$dir/build.log" 2>&1 || return
  timed "$1 build" "$t"
}
declare -A pid
for r in $runs; do
  case "$r" in
    asan) build asan address,undefined all & pid[asan]=$! ;;
    tsan) build tsan thread thread_tests & pid[tsan]=$! ;;
    *) echo "tests/sanitizer/run.sh: unknown run '$r' (asan, tsan)" >&2; exit 2 ;;
  esac
done
for r in "${!pid[@]}"; do
  if ! wait "${pid[$r]}"; then
    tail -n 60 "$root/build-$r/build.log" >&2
    echo "tests/sanitizer/run.sh: the $r build failed (all of it in build-$r/build.log)" >&2
    exit 1
  fi
done
say "built ${!pid[*]} in $(( $(date +%s) - t0 )) s"

status=0
ctest_run() { # DIR PRELOAD RESOURCES ARGS...
  local dir=$1 preload=$2 resources=$3; shift 3
  env ${preload:+LD_PRELOAD="$preload"} ctest --test-dir "$dir" --output-on-failure --no-tests=error \
    -j "$test_jobs" --resource-spec-file "$resources" "$@" || status=1
}
for r in $runs; do
  t=$(date +%s)
  case "$r" in
    asan) ctest_run "$root/build-asan" "$root/build-asan/tests/sanitizer/libcvn_keep_loaded.so" "$root/tests/resources.json" ;;
    # The fuzz target is clang's own AddressSanitizer build, run by the other two; a test that is a
    # ThreadSanitizer copy of another is that other one here. Under ThreadSanitizer a device process takes
    # gigabytes (lavapipe's compiler under the shadow memory), so fewer of them run at once.
    tsan) ctest_run "$root/build-tsan" "" "$here/tsan_resources.json" -L "$(cat "$root/build-tsan/thread_test_labels.txt")" -LE '(^|-)tsan($|-)' \
            -E '^disc_fuzz$' ;;
  esac
  say "$r tests took $(( $(date +%s) - t )) s"
  timed "$r run" "$t"
done
say "done in $(( $(date +%s) - t0 )) s"
exit $status

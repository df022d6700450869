#!/usr/bin/env bash
# Runs every test. Set-up (packages, dependencies, build) comes first, so a fresh clone on a fresh machine passes.
#   CVN_TEST_JOBS  tests run at once (default: all cores); GPU tests share the slots of tests/resources.json
#   extra arguments go to ctest (for example: ./test.sh -L deps)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$here/setup.sh"
build=${CVN_BUILD_DIR:-$here/build}
exec ctest --test-dir "$build" --output-on-failure --no-tests=error -j "${CVN_TEST_JOBS:-$(nproc)}" \
  --resource-spec-file "$here/tests/resources.json" "$@"

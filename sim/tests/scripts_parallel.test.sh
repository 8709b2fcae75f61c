#!/usr/bin/env bash
# scripts/test and scripts/demo build with CMAKE_BUILD_PARALLEL_LEVEL jobs (scripts/test runs
# the tests with CTEST_PARALLEL_LEVEL), and with every core when they are not set. Both run on
# a copy of themselves with cmake and ctest replaced by recorders, and the scripts they call
# (set-up, lint, fuzz, power cuts) by stubs: nothing is built.
set -euo pipefail

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src/scripts" "$tmp/bin"
cp "$FWKIT_SRC/scripts/test" "$FWKIT_SRC/scripts/demo" "$tmp/src/scripts/"
for stub in setup lint fuzz-smoke powercut; do
  printf '#!/bin/sh\nexit 0\n' >"$tmp/src/scripts/$stub"
done
printf '#!/bin/sh\necho "cmake $*" >>"$CALLS"\n' >"$tmp/bin/cmake"
printf '#!/bin/sh\necho "ctest $*" >>"$CALLS"\necho "100%% tests passed"\n' >"$tmp/bin/ctest"
chmod +x "$tmp/src/scripts/"* "$tmp/bin/"*
export PATH=$tmp/bin:$PATH CALLS=$tmp/calls

failures=0
fail() { echo "FAIL: $*"; sed 's/^/    /' "$CALLS"; failures=$((failures + 1)); }
# Runs SCRIPT with the variable assignments given; expects every "cmake --build" to pass
# -j BUILD_JOBS and every ctest -j TEST_JOBS (when TEST_JOBS is not empty).
check() {  # SCRIPT BUILD_JOBS TEST_JOBS [VAR=VALUE...]
  local script=$1 build=$2 test=$3
  shift 3
  : >"$CALLS"
  env -u CMAKE_BUILD_PARALLEL_LEVEL -u CTEST_PARALLEL_LEVEL -u FWKIT_DEMO_BUILD "$@" \
    bash "$tmp/src/scripts/$script" </dev/null >/dev/null 2>&1 || true
  grep -q '^cmake --build' "$CALLS" || { fail "$script $*: no build"; return; }
  if grep '^cmake --build' "$CALLS" | grep -Evq -- "-j $build( |\$)"; then
    fail "$script $*: a build without -j $build"
  fi
  if [ -n "$test" ]; then
    grep -q '^ctest' "$CALLS" || { fail "$script $*: no test run"; return; }
    if grep '^ctest' "$CALLS" | grep -Evq -- "-j $test( |\$)"; then
      fail "$script $*: a test run without -j $test"
    fi
  fi
}

cores=$(nproc)
check test "$cores" "$cores"
check test 3 "$cores" CMAKE_BUILD_PARALLEL_LEVEL=3
check test 3 2 CMAKE_BUILD_PARALLEL_LEVEL=3 CTEST_PARALLEL_LEVEL=2
check demo "$cores" ""
check demo 3 "" CMAKE_BUILD_PARALLEL_LEVEL=3

if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed"; exit 1; fi
echo "ok   scripts_parallel"

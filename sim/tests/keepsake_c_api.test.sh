#!/usr/bin/env bash
# The C interface of libKeepsake from a C program, on the real copy folders /storage0 and
# /storage1 inside the simulated device: once with both folders, once without /storage0.
set -euo pipefail
build=${FWKIT_BUILD:?FWKIT_BUILD must name the build tree}
src=${FWKIT_SRC:-$(cd "$(dirname "$0")/../.." && pwd)}
program=$build/storage/tests/keepsake_c_api_test
boundary=$build/storage/tests/keepsake_c_boundary_test
for p in "$program" "$boundary"; do [ -x "$p" ] || { echo "not built: $p" >&2; exit 1; }; done

state=$(mktemp -d "${TMPDIR:-/tmp}/keepsake-c-api.XXXXXX")
trap 'rm -rf "$state"' EXIT

run() {  # STATE-FOLDER [sim/device options] -- [program arguments]
  local dir=$1; shift
  local opts=()
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  "$src/sim/device" --build "$build" --state "$dir" --no-broker "${opts[@]}" -- \
    bash -c '$FWKIT_RUN "$0" "$@"' "$program" "$@"
}

run "$state/both" -- 
run "$state/nofirst" --no-storage0 -- --no-storage0
# Every allocation failing: the calls fail, no exception leaves them.
"$src/sim/device" --build "$build" --state "$state/boundary" --no-broker -- \
  bash -c '$FWKIT_RUN "$0"' "$boundary"

# The records landed in the state folders bound at /storage0 and /storage1, byte for byte.
expected=$(printf '\x13\x00\x00\x00\xf6\x12\xac\x88\x38\xd1\xf9\x23\x01\x00\x00\x00abc' | od -An -tx1)
[ "$(od -An -tx1 "$state/nofirst/storage1/kept")" = "$expected" ] || {
  echo "second copy of 'kept' changed" >&2; exit 1; }
[ -z "$(ls -A "$state/nofirst/storage0")" ] || { echo "storage0 was written without /storage0" >&2; exit 1; }
cmp "$state/both/storage0/cleared" "$state/both/storage1/cleared"
echo "keepsake C interface: both runs passed"

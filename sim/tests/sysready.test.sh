#!/usr/bin/env bash
# The IPC shared-memory library and sysready, inside the simulated device (private /dev/shm).
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  exec "$FWKIT_SRC/sim/device" --no-broker --build "$FWKIT_BUILD" -- \
    bash "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" --inside
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_status() {  # STATUS DESCRIPTION COMMAND...
  local want=$1 what=$2 got=0
  shift 2
  "$@" >/dev/null 2>&1 || got=$?
  [ "$got" = "$want" ] || fail "$what: exit $got, expected $want"
}
segment=/dev/shm/SystemAvailability
marker=7E3F0A91C4B25D68E1F09A3C5B7D2E46
# The segment must hold exactly these bytes: printf FORMAT gives the expected content.
expect_segment() {  # DESCRIPTION PRINTF-FORMAT [ARG...]
  local what=$1
  shift
  # shellcheck disable=SC2059  # the expected content is given as a printf format
  if ! cmp -s "$segment" <(printf "$@"); then
    fail "$what: segment holds $(od -An -c "$segment" 2>/dev/null | tr -s ' ' | head -c 200)"
  fi
}

check=$FWKIT_BUILD/platform/ipc/ipc_shared_mem_check
[ -x "$check" ] || { echo "not built: $check" >&2; exit 1; }
$FWKIT_RUN "$check" || fail "ipc_shared_mem_check"

expect_status 1 "--check without a segment" sysready --check
expect_status 0 "write the marker" sysready
expect_segment "marker" '%s\0' "$marker"
[ "$(stat -c %s "$segment")" = 33 ] || fail "marker segment is not 33 bytes"
expect_status 0 "--check with the marker" sysready --check

# Test segments that the Updater must never take for ready.
expect_status 0 "lowercase marker" sysready --text "${marker,,}"
expect_segment "lowercase" '%s\0' "${marker,,}"
expect_status 1 "--check lowercase" sysready --check
expect_status 0 "longer text" sysready --text "${marker}0"
expect_segment "longer" '%s\0' "${marker}0"
expect_status 1 "--check longer text" sysready --check
expect_status 0 "32-byte segment" sysready --size 32
expect_segment "32 bytes" '%s' "$marker"
expect_status 1 "--check 32-byte segment" sysready --check
expect_status 0 "64-byte segment" sysready --size 64
cmp -s "$segment" <(printf '%s' "$marker"; head -c 32 /dev/zero) || fail "64-byte segment content"
[ "$(stat -c %s "$segment")" = 64 ] || fail "--size 64 gives $(stat -c %s "$segment") bytes"
expect_status 0 "--check 64-byte segment with the marker" sysready --check

# Writing again replaces everything, also a longer earlier content.
expect_status 0 "long text" sysready --text "$(printf 'x%.0s' {1..100})"
expect_status 0 "marker again" sysready
expect_segment "marker after long text" '%s\0' "$marker"

expect_status 0 "--clear" sysready --clear
[ ! -e "$segment" ] || fail "--clear left the segment"
expect_status 0 "--clear without a segment" sysready --clear
expect_status 1 "--check after --clear" sysready --check

expect_status 2 "unknown option" sysready --bogus
expect_status 2 "bad size" sysready --size 12x
expect_status 2 "negative size" sysready --size -1
expect_status 2 "--clear with --text" sysready --clear --text x
expect_status 0 "--help" sysready --help
[ ! -e "$segment" ] || fail "a usage error wrote the segment"

[ "$failures" = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "sysready: all checks passed"

#!/usr/bin/env bash
# The simulated device launcher: default state (the build's programs and man pages among it),
# options, exit status, persistence of the state folder, isolation of runs, and that nothing
# outlives the command.
set -euo pipefail

device=$FWKIT_SRC/sim/device
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
work=$(mktemp -d "${TMPDIR:-/tmp}/fwkit-device-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
run() { "$device" --build "$FWKIT_BUILD" "$@"; }

# Default state, seen from inside.
state=$work/state
HOST_WORK=$work run --no-broker --state "$state" -- bash -c '
  set -e
  [ "$(cat /proc/cmdline)" = "console=ttyS0 header=/dev/mmcblk0p2 fallback=/dev/mmcblk0p3 quiet" ]
  . "$FWKIT_BUILD/device-layout.sh"
  [ "$(stat -c %s /dev/mmcblk0p2)" = "$LAYOUT_HEADER_SIZE" ]
  [ "$(stat -c %s /dev/mmcblk0p3)" = "$LAYOUT_FALLBACK_SIZE" ]
  cmp -s /dev/mmcblk0p2 <(head -c "$LAYOUT_HEADER_SIZE" /dev/zero | tr "\0" "\377")
  cmp -s /dev/mmcblk0p3 <(head -c "$LAYOUT_FALLBACK_SIZE" /dev/zero | tr "\0" "\377")
  [ "$(stat -c %s:%a /etc/mqtt/local-account.key)" = 32:600 ]
  touch /storage0/a /storage1/b /state/c
  echo changed >/dev/mmcblk0p3
  [ -z "$(ls -A /dev/shm)" ] && [ ! -e "$HOST_WORK" ]
  [ "$FWKIT_STATE" = /state ] && [ -d "$FWKIT_BUILD" ] && [ -f "$FWKIT_SRC/sim/lib.sh" ]
  [ "$(command -v sysready)" = /opt/fwkit/bin/sysready ]
  [ "$(man -w fwsend)" = "$FWKIT_SRC/tools/fwsend/fwsend.1" ]
  [ "$(man -w 8 Updater)" = "$FWKIT_SRC/updater/Updater.8" ]
  ! touch /etc/x 2>/dev/null && ! touch /usr/x 2>/dev/null && ! touch "$FWKIT_SRC/x" 2>/dev/null
' || fail "default state inside"
{ [ -e "$state/storage0/a" ] && [ -e "$state/storage1/b" ] && [ -e "$state/c" ]; } ||
  fail "files written inside are not in the state folder"
[ "$(head -c 8 "$state/fallback.img")" = changed ] || fail "fallback image not written through"
key=$(od -An -tx1 "$state/local-account.key")

# The state is kept: same key, same files; --cmdline does not replace an existing cmdline.
run --no-broker --state "$state" --cmdline "other" -- bash -c '
  [ -e /storage0/a ] && [ "$(cat /proc/cmdline)" != other ]' || fail "state not kept"
[ "$(od -An -tx1 "$state/local-account.key")" = "$key" ] || fail "key changed"

# Options.
run --no-broker --state "$work/s2" --cmdline "root=/dev/x fallback=/dev/mmcblk0p3" -- \
  bash -c '[ "$(cat /proc/cmdline)" = "root=/dev/x fallback=/dev/mmcblk0p3" ]' ||
  fail "--cmdline"
run --no-broker --no-storage0 -- bash -c '[ ! -e /storage0 ] && [ -d /storage1 ]' ||
  fail "--no-storage0"
run --no-broker --readonly-fallback -- bash -c '
  ! echo x 2>/dev/null >/dev/mmcblk0p3 && echo x >/dev/mmcblk0p2' || fail "--readonly-fallback"

# Exit status is the command's; usage errors give 2.
status=0
run --no-broker -- bash -c 'exit 7' || status=$?
[ "$status" = 7 ] || fail "exit status $status instead of 7"
status=0
"$device" --bogus 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "usage error gave $status"
"$device" --help | grep -q -- --no-broker || fail "--help"

# Two devices at once, each with its own broker on localhost:1883 and its own /dev/shm.
run --state "$work/a" -- bash -c 'sysready && sleep 1 && sysready --check' &
first=$!
run --state "$work/b" -- bash -c 'sleep 0.5; ! sysready --check' || fail "second device"
wait "$first" || fail "first device"

# Nothing started inside survives the command.
tag=fwkit-leak-$$
run -- bash -c "(exec -a $tag sleep 60) & disown; exit 0" || fail "leak run"
sleep 0.3
if pgrep -f "^$tag" >/dev/null; then fail "a process outlived the device"; fi

[ "$failures" = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "device: all checks passed"

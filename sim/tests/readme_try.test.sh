#!/usr/bin/env bash
# The README's "try it yourself" commands, typed as they stand there, in the simulated device:
# the update must succeed, report the header's version (not an erased one), and keep the
# Updater's log out of fwsend's output.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  exec "$FWKIT_SRC/sim/device" --build "$FWKIT_BUILD" -- \
    bash "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" --inside
fi

fail() { echo "FAIL: $*"; [ -f /state/updater.log ] && tail -n 5 /state/updater.log; exit 1; }
# The first sh block after "To try it yourself", with FILE standing for a payload.
commands=$(sed -n '/^To try it yourself/,$p' "$FWKIT_SRC/README.md" | sed -n '/^```sh$/,$p' |
  sed '1d;/^```$/,$d')
[ -n "$commands" ] || fail "no commands after 'To try it yourself' in README.md"
grep -q '^Updater .*&' <<<"$commands" || fail "the README does not start the Updater"
seq -f 'my firmware, line %09g' 1 100000 >/tmp/payload
out=/tmp/typed.out
status=0
bash -e -c "${commands//FILE//tmp/payload}" >"$out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "the commands ended with status $status: $(tail -n 5 "$out")"
grep -q '^fwsend: Success' "$out" || fail "no success: $(tail -n 5 "$out")"
! grep -q 'burn offset' "$out" || fail "the Updater's log runs through fwsend's output"
grep -qF '[I] Updater:current SW version: 1.04.0 --> new SW version: 1.05.0' /state/updater.log ||
  fail "no version line with the header's version"
grep -Eq '^version: +1\.05\.0$' "$out" || fail "fwimage info does not show 1.05.0"
echo "ok   readme_try"

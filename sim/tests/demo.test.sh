#!/usr/bin/env bash
# The README's demo, on this build tree and without its set-up and build steps: it must end
# with exit status 0 after showing the Updater's success lines and the stamped, verified and
# signed fallback partition.
set -euo pipefail
# The counter that the update stamps (the build's device-layout.sh).
# shellcheck source=/dev/null
. "$FWKIT_BUILD/device-layout.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
FWKIT_DEMO_BUILD=$FWKIT_BUILD "$FWKIT_SRC/scripts/demo" >"$out" 2>&1 </dev/null || status=$?
fail() { echo "FAIL: $*"; sed 's/^/    /' "$out"; exit 1; }
[ "$status" = 0 ] || fail "scripts/demo exit status $status"
for line in '[I] Update is ok!' \
            '[I] Updater:current SW version: 1.04.0 --> new SW version: 1.05.0' \
            'fwsend: Success' 'Updater stopped (exit status 0)'; do
  grep -qF -- "$line" "$out" || fail "no line '$line'"
done
grep -Eq "^ +update counter: +$LAYOUT_STAMPED_COUNTER\$" "$out" ||
  fail "counter $LAYOUT_STAMPED_COUNTER not shown"
id=$(sed -n 's/^ *key id: *//p' "$out")
[ ${#id} = 16 ] || fail "no key id from keygen"
for line in "[I] Firmware signatures are checked with key id $id from '/etc/updater/firmware.pub'" \
            "signature verifies with key id $id" "verified:       yes, with key id $id"; do
  grep -qF -- "$line" "$out" || fail "no line '$line'"
done
grep -Eq '^ +crc64: +match$' "$out" || fail "CRC-64 match not shown"
# The key is named by its path in the device, as fwimage keygen prints it.
for pattern in '^== Generating a signing key pair .*-o /state/signing.key\)$' \
  '^ +private key: /state/signing.key '; do
  grep -Eq -- "$pattern" "$out" || fail "the key not under /state/signing.key: no '$pattern'"
done
grep -q '100 %' "$out" || fail "no progress shown"
! grep -q '\[E\]' "$out" || fail "error lines in the demo"
echo "ok   demo"

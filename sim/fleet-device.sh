#!/usr/bin/env bash
# One device of a fleet rehearsal (scripts/fleet starts it in sim/device):
#   bash sim/fleet-device.sh URL SOURCE [INSTALLED]
# Writes the current header (1.04.0; with INSTALLED, an image file, that image into the
# fallback partition and its block 0 as the current header, as after its install), starts
# the Updater and, once it listens, touches /state/ready; when /state/go appears, fetches
# the image at URL (SOURCE url: fwsend URL; curl: curl into /tmp, then fwsend FILE) and
# checks the fallback partition with `fwimage info --json`: version 1.05.0, the stamped update
# counter, a signature that verifies.
# The outcome is one line in /state/result: "ok VERSION COUNTER MILLISECONDS BLOCKS_WRITTEN"
# (the Updater's "burn offset" lines, the stamp's included) or "FAIL WHY".
set -euo pipefail

{ [ $# = 2 ] || [ $# = 3 ]; } ||
  { echo "usage: fleet-device.sh URL url|curl [INSTALLED]" >&2; exit 2; }
url=$1 source_kind=$2 installed=${3:-}
# shellcheck source=lib.sh
source "$FWKIT_SRC/sim/lib.sh"
# The update counters of the current header and of an updated fallback.
# shellcheck source=/dev/null
source "$FWKIT_BUILD/device-layout.sh"
result=/state/result
fail() { echo "FAIL $*" >"$result"; echo "FAIL: $*" >&2; exit 1; }

if [ -n "$installed" ]; then
  dd if="$installed" of=/dev/mmcblk0p3 bs=65536 conv=notrunc status=none || fail "fallback"
  dd if="$installed" of=/dev/mmcblk0p2 bs=65536 count=1 conv=notrunc status=none || fail "header"
else
  fwimage header --version 1.04.0 --counter "$LAYOUT_CURRENT_COUNTER" -o /dev/mmcblk0p2 >/dev/null ||
    fail "header"
fi
sysready || fail "sysready"
Updater >/state/updater.log 2>&1 &
sim_wait_for_log /state/broker/broker.log ": Updater 0 updater/camera/chunk/put\$" 120 ||
  fail "the Updater did not subscribe"
: >/state/ready
for ((i = 0; i < 6000; i++)); do [ -e /state/go ] && break; sleep 0.05; done
[ -e /state/go ] || fail "no start signal"

start=$(date +%s%N)
if [ "$source_kind" = url ] && [ -n "$installed" ]; then
  # An adaptive update that a cut of the server ended is carried on by the same command, which
  # skips the blocks already written: again every half second while the server is away.
  runs=1
  until fwsend --quiet --final-timeout 300 "$url" >>/state/fwsend.log 2>&1; do
    [ "$runs" -lt 30 ] ||
      fail "fwsend $url, $runs runs: $(tail -n 3 /state/fwsend.log | tr '\n' ' ')"
    runs=$((runs + 1))
    sleep 0.5
  done
  echo "$runs" >/state/runs
elif [ "$source_kind" = url ]; then
  fwsend --quiet --final-timeout 300 "$url" >/state/fwsend.log 2>&1 ||
    fail "fwsend $url: $(tail -n 3 /state/fwsend.log | tr '\n' ' ')"
else
  # Staged: the image in the device's memory (/tmp). After a dropped connection each new try
  # asks for the rest only (-C -: a Range request from the bytes already there); curl's own
  # --retry would start again from the first byte.
  tries=0
  until curl -sS --fail --speed-limit 1 --speed-time 10 -C - -o /tmp/image "$url" \
      2>>/state/curl.log; do
    tries=$((tries + 1))
    [ "$tries" -lt 60 ] || fail "curl $url: $(tail -n 2 /state/curl.log | tr '\n' ' ')"
    sleep 0.5
  done
  fwsend --quiet --final-timeout 300 /tmp/image >/state/fwsend.log 2>&1 ||
    fail "fwsend: $(tail -n 3 /state/fwsend.log | tr '\n' ' ')"
fi
end=$(date +%s%N)

info=$(fwimage info --json --key /etc/updater/firmware.pub /dev/mmcblk0p3 2>/dev/null) ||
  fail "fwimage info: $(jq -r '.error // "no JSON"' <<<"$info" 2>/dev/null || echo "no JSON")"
# One line: version, update counter, and whether the signature verified.
fields='"\(.version) \(.update_counter) \(.signature_verified)"'
read -r version counter verified < <(jq -r "$fields" <<<"$info") ||
  fail "fwimage info --json: no object: $info"
[ "$version" = 1.05.0 ] || fail "version $version after the update"
[ "$counter" = "$LAYOUT_STAMPED_COUNTER" ] || fail "update counter $counter after the update"
[ "$verified" = true ] || fail "the partition does not verify"
grep -qF '[I] Update is ok!' /state/updater.log || fail "no '[I] Update is ok!'"
burns=$(grep -c 'Updater:burn offset:' /state/updater.log || true)
echo "ok $version $counter $(((end - start) / 1000000)) $burns" >"$result"

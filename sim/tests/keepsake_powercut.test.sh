#!/usr/bin/env bash
# The record campaign's programs against each other on the simulated device: cycles of loads
# and stores through libKeepsake, each ended by SIGKILL of keepsake-powercut at a random moment
# (a crash: the page cache survives, so every cycle must survive), chained on the same copy
# folders, with keepsake-oracle judging each cycle's loads. Then a record lost behind the
# oracle's back must be reported as a violation.
set -euo pipefail
build=${FWKIT_BUILD:?FWKIT_BUILD must name the build tree}
src=${FWKIT_SRC:-$(cd "$(dirname "$0")/../.." && pwd)}
dir=$build/sim/powercut/records
for p in keepsake-powercut keepsake-oracle; do
  [ -x "$dir/$p" ] || { echo "not built: $dir/$p" >&2; exit 1; }
done

state=$(mktemp -d "${TMPDIR:-/tmp}/keepsake-powercut.XXXXXX")
trap 'rm -rf "$state"' EXIT

# shellcheck disable=SC2016
"$src/sim/device" --build "$build" --state "$state" --no-broker -- bash -c '
set -euo pipefail
dir=$1
oracle() { $FWKIT_RUN "$dir/keepsake-oracle" --state /state/oracle "$@"; }
oracle init "$RANDOM" 2
for cycle in 1 2 3 4 5; do
  # The arguments are read and the last output cleared before the start: a cut that landed
  # while a background job was still expanding them would leave the output of the cycle before.
  args=$(oracle command)
  : >/state/out
  # shellcheck disable=SC2086
  $FWKIT_RUN "$dir/keepsake-powercut" $args >/state/out 2>&1 &
  sleep "0.$((RANDOM % 8 + 2))"
  kill -KILL $! 2>/dev/null || true
  wait $! 2>/dev/null || true
  oracle check /state/out || { echo "cycle $cycle:"; cat /state/out; exit 1; }
done
# shellcheck disable=SC2046
$FWKIT_RUN "$dir/keepsake-powercut" $(oracle command --load-only) >/state/out
oracle check /state/out
oracle summary

# Both copies of one record gone: the next load must be reported as a violation.
name=$(awk '"'"'$1 == "acked" && $3 != -1 { print $2; exit }'"'"' /state/oracle)
rm "/storage0/$name" "/storage1/$name"
# shellcheck disable=SC2046
$FWKIT_RUN "$dir/keepsake-powercut" $(oracle command --load-only) >/state/out
if oracle check /state/out; then echo "a lost record went unnoticed"; exit 1; fi
' keepsake-powercut "$dir"
echo "record campaign programs: every cut survived, a lost record was caught"

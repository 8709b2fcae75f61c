#!/usr/bin/env bash
# The Updater's process frame through the real program in the simulated device: the banner,
# the readiness wait and its messages, segments that must never count as ready, and the exit
# status for a stop signal while waiting and while running, and no stderr copy of the log
# when stderr is the journal. The scenarios run side by side,
# each in a device of its own (the readiness segment is one per device).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
self=$here/$(basename "$0")

# Scenarios that never get as far as connecting run without a broker.
device_options() {
  case $1 in
    late_marker | ready_at_start) ;;
    *) echo --no-broker ;;
  esac
}

if [ "${1:-}" != --inside ]; then
  source "$FWKIT_SRC/sim/lib.sh"
  sim_run_scenarios "$self" late_marker ready_at_start stop_while_waiting lowercase_marker \
    longer_marker segment_of_32_bytes journal_stream
  exit
fi

# ---- inside the device ----------------------------------------------------------------------
source "$FWKIT_SRC/sim/lib.sh"
scenario=$2
marker=7E3F0A91C4B25D68E1F09A3C5B7D2E46
log=/state/updater.log
banner=$'Updater: \n\n/*************    Updater start    ***********************/'
wait_line='Updater: [I] waiting for system ready'
# The start-up lines before the wait: the banner, and whether signatures are checked.
start="$banner"$'\n'"Updater: [I] Firmware signatures are not checked: no key file '/etc/updater/firmware.pub' (images are accepted on their CRC-64 alone)"

fail() { echo "FAIL: $*" >&2; [ -f "$log" ] && sed 's/^/  | /' "$log" >&2; exit 1; }
now_ns() { date +%s%N; }
# Milliseconds since the start of the Updater.
since_start_ms() { echo $((($(now_ns) - started_ns) / 1000000)); }
expect_within() {  # WHAT VALUE MIN MAX
  (($2 >= $3 && $2 <= $4)) || fail "$1: $2 ms, expected $3..$4 ms"
}
count() { grep -cxF -- "$1" "$log" || true; }
# Waits until a line of FILE matches the extended REGEX; status 1 after TIMEOUT_S seconds.
wait_for() {  # FILE REGEX TIMEOUT_S
  local limit=$(($(now_ns) + $3 * 1000000000))
  until grep -Eq -- "$2" "$1" 2>/dev/null; do
    (($(now_ns) < limit)) || { echo "no line matching '$2' in $1 after $3 s" >&2; return 1; }
    sleep 0.05
  done
}

start_updater() {
  Updater >"$log" 2>&1 &
  updater=$!
  started_ns=$(now_ns)
}
# Waits for the Updater to end; sets `exit_status`. Fails after TIMEOUT_S seconds.
wait_exit() {  # TIMEOUT_S
  local i
  for ((i = 0; i < $1 * 20; i++)); do
    kill -0 "$updater" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$updater" 2>/dev/null && fail "the Updater is still running $1 s after the signal"
  exit_status=0
  wait "$updater" || exit_status=$?
}
wait_for_banner() {
  wait_for "$log" 'Updater start' 10 || fail "no banner"
  # The wait begins right after the banner.
  sleep 0.3
}

# A segment that never counts as ready: the first wait message comes after 21 attempts, then a
# stop signal ends the wait with status 255 and no further line.
never_ready() {  # SYSREADY-OPTION...
  sysready "$@" || fail "sysready $*"
  start_updater
  wait_for "$log" 'waiting for system ready' 12 || fail "no wait message"
  kill -TERM "$updater"
  wait_exit 5
  [ "$exit_status" = 255 ] || fail "exit status $exit_status, expected 255"
  [ "$(cat "$log")" = "$start"$'\n'"$wait_line" ] || fail "unexpected lines"
}

case $scenario in
  late_marker)
    # No segment for about 10 s: two wait messages, about 4.2 s apart; then the marker, and
    # start-up goes on.
    start_updater
    wait_for "$log" 'waiting for system ready' 10 || fail "no wait message"
    expect_within "first wait message" "$(since_start_ms)" 4000 6500
    [ "$(head -c ${#banner} "$log")" = "$banner" ] || fail "the log does not begin with the banner"
    for ((i = 0; i < 200 && $(count "$wait_line") < 2; i++)); do sleep 0.05; done
    expect_within "second wait message" "$(since_start_ms)" 8200 11500
    while (($(since_start_ms) < 10000)); do sleep 0.05; done
    sysready || fail "sysready"
    wait_for "$log" '\[I\] OnConnect' 5 || fail "no connection after the marker"
    [ "$(count "$wait_line")" = 2 ] || fail "$(count "$wait_line") wait messages, expected 2"
    kill -INT "$updater"
    wait_exit 5
    [ "$exit_status" = 0 ] || fail "exit status $exit_status after SIGINT, expected 0"
    ;;
  ready_at_start)
    # The marker is there from the start: no wait message, the connection at once. SIGTERM
    # gives an orderly stop; more signals during the shutdown change nothing.
    sysready || fail "sysready"
    start_updater
    wait_for "$log" '\[I\] OnConnect' 5 || fail "no connection"
    (($(since_start_ms) < 3000)) || fail "connected only after $(since_start_ms) ms"
    sleep 0.3
    [ "$(count "$wait_line")" = 0 ] || fail "wait message although the marker was there"
    kill -TERM "$updater"
    sleep 0.05
    kill -INT "$updater" 2>/dev/null || true
    sleep 0.1
    kill -TERM "$updater" 2>/dev/null || true
    wait_exit 5
    [ "$exit_status" = 0 ] || fail "exit status $exit_status, expected 0"
    wait_for /state/broker/broker.log 'Client Updater disconnected' 2 ||
      fail "the connection was not closed"
    ;;
  stop_while_waiting)
    # SIGTERM and SIGINT while waiting: status 255, nothing logged after the start-up lines.
    start_updater
    first=$updater first_log=$log
    log=/state/updater2.log
    start_updater
    second=$updater
    wait_for_banner
    log=$first_log
    wait_for_banner
    kill -TERM "$first"
    kill -INT "$second"
    updater=$first
    wait_exit 2
    [ "$exit_status" = 255 ] || fail "exit status $exit_status after SIGTERM, expected 255"
    [ "$(cat "$log")" = "$start" ] || fail "lines after the start-up lines"
    updater=$second log=/state/updater2.log
    wait_exit 2
    [ "$exit_status" = 255 ] || fail "exit status $exit_status after SIGINT, expected 255"
    [ "$(cat "$log")" = "$start" ] || fail "lines after the start-up lines"
    ;;
  journal_stream)
    # Under systemd, $JOURNAL_STREAM names the journal's stream when stderr is it: then no line
    # is copied to stderr (syslog has it). A value that names another file changes nothing.
    journal=/state/journal.log
    : >"$journal"
    stream=$(stat -c %d:%i "$journal")
    JOURNAL_STREAM=$stream Updater 2>"$journal" &
    quiet=$!
    JOURNAL_STREAM=$(stat -c %d:%i /state) start_updater
    wait_for "$log" 'waiting for system ready' 12 || fail "no wait message on a plain stderr"
    kill -TERM "$quiet" "$updater"
    wait_exit 5
    [ "$exit_status" = 255 ] || fail "exit status $exit_status, expected 255"
    updater=$quiet
    wait_exit 5
    [ "$exit_status" = 255 ] || fail "exit status $exit_status with the journal, expected 255"
    [ ! -s "$journal" ] || fail "lines copied to a stderr that is the journal: $(cat "$journal")"
    ;;
  lowercase_marker) never_ready --text "${marker,,}" ;;
  longer_marker) never_ready --text "${marker}0" ;;
  segment_of_32_bytes) never_ready --text "$marker" --size 32 ;;
  *) fail "unknown scenario $scenario" ;;
esac
echo "passed: $scenario"

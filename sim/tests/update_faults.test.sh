#!/usr/bin/env bash
# Faults during an update with fwsend: the broker restarted in the middle (fwsend reconnects
# and carries on to "Success"); the Updater killed with SIGKILL and started again (fwsend
# --from-block finishes the update); a read-only fallback partition (the error status arrives
# and fwsend exits 1 with the reason and the block that could not be written); one shorter than
# an image (its first block is refused, nothing written); the broker down (fwsend says so at once and gives up after
# --connect-timeout); Ctrl-C (exit status 130 and the command that carries on, which then
# finishes the update).
set -euo pipefail
# shellcheck source=update_common.sh
source "$(dirname "$0")/update_common.sh"

# Blocks of the short fallback partition.
SHORT_BLOCKS=100

device_options() {
  case $1 in
    readonly_fallback) echo --readonly-fallback ;;
    short_partition) printf '%s\n' --fallback-size $((SHORT_BLOCKS * 65536)) ;;
  esac
}

update_scenarios "$@" -- broker_restart updater_killed readonly_fallback short_partition
write_current_header 2.00.0
make_payload "$work/payload" 5000000
fwimage build --payload "$work/payload" --version 2.01.0 -o "$work/image" >/dev/null
send=(fwsend --full --final-timeout 300)

# Waits until the Updater has logged the write of block N.
wait_for_block() {  # N TIMEOUT_S
  sim_wait_for_log "$UPDATER_LOG" "burn offset:$(($1 * BLOCK)), " "$2" || fail "block $1 not written"
}

case $scenario in
  broker_restart)
    start_updater
    "${send[@]}" --timeout 2 --retries 15 "$work/image" >"$work/fwsend.out" 2>&1 &
    sender=$!
    wait_for_block 40 120
    sim_broker_restart || fail "broker restart"
    status=0
    wait "$sender" || status=$?
    [ "$status" = 0 ] || fail "fwsend exit status $status: $(cat "$work/fwsend.out")"
    grep -q 'broker connection lost' "$work/fwsend.out" ||
      fail "fwsend did not see the broker go: $(cat "$work/fwsend.out")"
    grep -q '^fwsend: Success' "$work/fwsend.out" || fail "fwsend output: $(cat "$work/fwsend.out")"
    expect_partition_is_image "$work/image" "$LAYOUT_STAMPED_COUNTER"
    ;;

  updater_killed)
    start_updater
    "${send[@]}" --timeout 5 --retries 1 "$work/image" >"$work/fwsend1.out" 2>&1 &
    sender=$!
    wait_for_block 60 120
    kill -KILL "$updater"
    wait "$updater" 2>/dev/null || true
    status=0
    wait "$sender" || status=$?
    [ "$status" = 1 ] || fail "first fwsend exit status $status: $(cat "$work/fwsend1.out")"
    grep -q 'gave up after 2 tries' "$work/fwsend1.out" || fail "first fwsend output: $(cat "$work/fwsend1.out")"
    # Carry on from the last block the Updater reported as written.
    last=$(grep -o 'burn offset:[0-9]*' "$UPDATER_LOG" | tail -n 1 | cut -d: -f2)
    from=$((last / BLOCK))
    ((from >= 60 && from < 226)) || fail "last written block $from"
    start_updater
    "${send[@]}" --timeout 20 --from-block "$from" "$work/image" >"$work/fwsend2.out" 2>&1 ||
      fail "fwsend --from-block $from: $(cat "$work/fwsend2.out")"
    grep -q '^fwsend: Success' "$work/fwsend2.out" || fail "fwsend output: $(cat "$work/fwsend2.out")"
    expect_partition_is_image "$work/image" "$LAYOUT_STAMPED_COUNTER"
    ;;

  readonly_fallback)
    start_updater
    start_listeners
    status=0
    "${send[@]}" --timeout 20 "$work/image" >"$work/fwsend.out" 2>&1 || status=$?
    [ "$status" = 1 ] || fail "fwsend exit status $status: $(cat "$work/fwsend.out")"
    reason="Couldn't reflash block! Possible reason: firmware file is invalid."
    grep -qF "$reason" "$work/fwsend.out" || fail "fwsend output: $(cat "$work/fwsend.out")"
    wait_lines "$STATUS_LOG" 1 20
    [ "$(head -n 1 "$STATUS_LOG")" = "Error: $reason" ] || fail "status: $(cat "$STATUS_LOG")"
    grep -qF '[E] Burn failed!!!' "$UPDATER_LOG" || fail "no '[E] Burn failed!!!'"
    # The block named is the one whose write failed, or that one and its neighbour when the
    # error may have overtaken an answer; never a block further away.
    named="block (0|0 or block 1)"
    grep -qE "could not write $named into its fallback partition" "$work/fwsend.out" ||
      fail "fwsend output: $(cat "$work/fwsend.out")"
    ;;

  short_partition)
    # No image in a partition of another size could verify: its first block is refused with
    # both sizes named, and nothing is written.
    start_updater
    start_listeners
    before=$(sha256sum </dev/mmcblk0p3)
    make_block_chunk "$work/chunk" "$work/image" 0 0
    publish_for_status "$work/chunk" "Error: Couldn't reflash block! Possible reason: firmware file is invalid."
    grep -qF "[E] Updater: the fallback partition '/dev/mmcblk0p3' is $((SHORT_BLOCKS * BLOCK)) bytes, not the 14876672 of an image: nothing is written" \
      "$UPDATER_LOG" || fail "the partition's size was not named"
    [ "$(sha256sum </dev/mmcblk0p3)" = "$before" ] || fail "the short partition was written"
    ! grep -qF 'burn offset' "$UPDATER_LOG" || fail "a block was written"
    # fwsend refuses such a partition itself; sent all the same, it names the cause.
    run_send 1 --force --timeout 20 "$work/image"
    expect_out "fwsend: the cause: the device's fallback partition /dev/mmcblk0p3 (fallback= in /proc/cmdline) is $((SHORT_BLOCKS * BLOCK)) bytes"
    ;;

  broker_down)
    sim_broker_stop || fail "broker stop"
    status=0
    start=$(date +%s%N)
    "${send[@]}" --connect-timeout 2 "$work/image" >"$work/fwsend.out" 2>&1 || status=$?
    elapsed_ms=$((($(date +%s%N) - start) / 1000000))
    [ "$status" = 1 ] || fail "fwsend exit status $status: $(cat "$work/fwsend.out")"
    grep -qF 'the broker at localhost:1883 refused the connection; trying again' \
      "$work/fwsend.out" || fail "fwsend output: $(cat "$work/fwsend.out")"
    grep -qF 'is mosquitto running' "$work/fwsend.out" || fail "fwsend output: $(cat "$work/fwsend.out")"
    # Within the timeout, allowing for a slow start under emulation.
    ((elapsed_ms >= 1900 && elapsed_ms < 15000)) || fail "fwsend gave up after $elapsed_ms ms"
    ;;

  interrupted)
    start_updater
    "${send[@]}" --timeout 20 "$work/image" >"$work/fwsend1.out" 2>&1 &
    sender=$!
    wait_for_block 30 120
    kill -INT "$sender"
    status=0
    wait "$sender" || status=$?
    [ "$status" = 130 ] || fail "fwsend exit status $status: $(cat "$work/fwsend1.out")"
    grep -qF 'fwsend: interrupted' "$work/fwsend1.out" || fail "output: $(cat "$work/fwsend1.out")"
    carry_on=$(grep -E '^  fwsend .*--from-block [0-9]+ ' "$work/fwsend1.out") ||
      fail "no command to carry on: $(cat "$work/fwsend1.out")"
    read -ra command <<<"$carry_on"
    "${command[@]}" >"$work/fwsend2.out" 2>&1 || fail "$carry_on: $(cat "$work/fwsend2.out")"
    grep -q '^fwsend: Success' "$work/fwsend2.out" || fail "fwsend output: $(cat "$work/fwsend2.out")"
    expect_partition_is_image "$work/image" "$LAYOUT_STAMPED_COUNTER"
    ;;
esac
echo "scenario $scenario passed"

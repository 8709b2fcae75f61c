#!/usr/bin/env bash
# A whole update with fwsend through the real broker, with two chunks in flight and with one:
# exactly one "Success", and the partition equals the image except for the stamped update
# counter (7 in the current header, 8 after). An image whose stored CRC-64 does not match its
# content is refused before any chunk is published; sent with --force, it ends in
# "Error: Bad firmware crc!" and fwsend exits 1 with what that means. --dry-run publishes
# nothing.
set -euo pipefail
# shellcheck source=update_common.sh
source "$(dirname "$0")/update_common.sh"

update_scenarios "$@" -- full_update full_update_window1 bad_crc dry_run
write_current_header 1.04.0
make_payload "$work/payload" 3000000
fwimage build --payload "$work/payload" --version 1.05.2 -o "$work/image" >/dev/null ||
  fail "fwimage build"
# Generous under emulation: the last chunk is followed by a CRC-64 over 14 MB.
send=(fwsend --full --timeout 20 --final-timeout 300)

case $scenario in
  full_update | full_update_window1)
    window=2
    [ "$scenario" = full_update_window1 ] && window=1
    start_updater
    start_listeners
    "${send[@]}" --window "$window" --stats --json "$work/image" >"$work/stats" \
      2>"$work/fwsend.out" || fail "fwsend: $(cat "$work/fwsend.out")"
    grep -q "^{\"schema_version\":3,\"result\":\"success\",\"exit_status\":0,.*\"window\":$window,\"resends\":0," \
      "$work/stats" || fail "fwsend --stats --json: $(cat "$work/stats")"
    grep -q '^fwsend: Success' "$work/fwsend.out" || fail "fwsend output: $(cat "$work/fwsend.out")"
    grep -q '100 %' "$work/fwsend.out" || fail "no progress lines: $(cat "$work/fwsend.out")"
    wait_lines "$STATUS_LOG" 1 20
    # One status text in all: a second one would come right behind the first.
    sleep 1
    [ "$(cat "$STATUS_LOG")" = Success ] || fail "status texts: $(cat "$STATUS_LOG")"
    [ "$(wc -l <"$RESPONSE_LOG")" = 226 ] || fail "$(wc -l <"$RESPONSE_LOG") replies, expected 226"
    expect_partition_is_image "$work/image" "$LAYOUT_STAMPED_COUNTER"
    grep -qF '[I] Update is ok!' "$UPDATER_LOG" || fail "no '[I] Update is ok!'"
    grep -qF '[I] Updater:current SW version: 1.04.0 --> new SW version: 1.05.2' "$UPDATER_LOG" ||
      fail "no version line"
    fwimage info /dev/mmcblk0p3 | grep -Eq "^update counter: +$LAYOUT_STAMPED_COUNTER$" || fail "fwimage info: counter"
    ;;

  bad_crc)
    # One payload byte changed after the CRC-64 was stored.
    printf 'X' | dd of="$work/image" bs=1 seek=1000000 conv=notrunc status=none
    start_updater
    start_listeners
    start_put_watcher
    status=0
    "${send[@]}" --json "$work/image" >"$work/refused.json" 2>"$work/refused.out" || status=$?
    [ "$status" = 1 ] || fail "fwsend exit status $status, expected 1: $(cat "$work/refused.out")"
    grep -q '^{"schema_version":3,"result":"refused","exit_status":1,' "$work/refused.json" ||
      fail "fwsend --json: $(cat "$work/refused.json")"
    grep -qF 'CRC-64 does not match its content' "$work/refused.out" ||
      fail "fwsend output: $(cat "$work/refused.out")"
    grep -qF -- '--force' "$work/refused.out" || fail "fwsend output: $(cat "$work/refused.out")"
    status=0
    "${send[@]}" --force "$work/image" >"$work/fwsend.out" 2>&1 || status=$?
    [ "$status" = 1 ] || fail "fwsend exit status $status, expected 1: $(cat "$work/fwsend.out")"
    grep -qF 'Bad firmware crc!' "$work/fwsend.out" || fail "fwsend output: $(cat "$work/fwsend.out")"
    grep -qF 'send the whole image again' "$work/fwsend.out" ||
      fail "fwsend output: $(cat "$work/fwsend.out")"
    # The refused run published nothing: the chunks seen are those of the forced run alone.
    wait_lines "$PUT_LOG" 227 20
    [ "$(wc -l <"$PUT_LOG")" = 227 ] || fail "$(wc -l <"$PUT_LOG") chunks published, expected 227"
    wait_lines "$STATUS_LOG" 1 20
    [ "$(cat "$STATUS_LOG")" = "Error: Bad firmware crc!" ] || fail "status texts: $(cat "$STATUS_LOG")"
    grep -qF '[E] Bad firmware crc!' "$UPDATER_LOG" || fail "no log line"
    ;;

  dry_run)
    start_updater
    start_put_watcher
    "${send[@]}" --dry-run "$work/image" >"$work/fwsend.out" 2>&1 ||
      fail "fwsend --dry-run: $(cat "$work/fwsend.out")"
    grep -qF 'nothing was sent' "$work/fwsend.out" || fail "fwsend output: $(cat "$work/fwsend.out")"
    # A chunk published by mistake would be on its way by now.
    sleep 1
    [ ! -s "$PUT_LOG" ] || fail "--dry-run published $(wc -l <"$PUT_LOG") chunk(s)"
    ! grep -q 'burn offset' "$UPDATER_LOG" || fail "the Updater wrote a block"
    ;;
esac
echo "scenario $scenario passed"

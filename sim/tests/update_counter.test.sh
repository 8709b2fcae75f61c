#!/usr/bin/env bash
# The update counter in block 0 of the fallback tells the boot loader which partition is the
# newer firmware: only a verified image may carry one ahead of the current header's (7 here).
# Through the real broker, whatever the sender does: an image that brings its own counter
# (8, or 4000000000), refused for its signature or its CRC-64; all 227 chunks without a last
# one; a chunk after "Success"; the Updater killed while it checks the partition. Each ends
# with block 0 one below the current header's (6), or stamped (8) and verified. The header
# that counts is the one at the end of the update: lowered to 3 after block 0 (a boot loader
# that went back to an older header), or an erased one (0xFFFFFFFF) provisioned with 7, and a
# refused image ends one below that (2, 6), newer by neither a plain nor a wrap-around
# comparison.
set -euo pipefail
# shellcheck source=update_common.sh
source "$(dirname "$0")/update_common.sh"

update_scenarios "$@" -- crafted_with_key crafted_without_key no_last_chunk \
  chunk_after_success killed_during_check current_lowered current_provisioned
write_current_header 1.04.0
make_payload "$work/payload" 3000000
build() {  # OUT [fwimage build option...]
  local out=$1
  shift
  fwimage build --payload "$work/payload" --version 1.05.0 "$@" -o "$out" >/dev/null ||
    fail "fwimage build $*"
}
# A copy of IMAGE with one payload byte changed: its stored CRC-64 no longer matches.
corrupt() {  # IMAGE OUT
  cp "$1" "$2"
  printf '\x5A' | dd of="$2" bs=1 seek=$((100 * BLOCK + 7)) conv=notrunc status=none
}
send=(fwsend --full --timeout 20 --final-timeout 300)

# Publishes block N of IMAGE as a chunk (FLAGS 0: not the last) and waits for its reply.
publish_block() {  # IMAGE N
  local replies
  replies=$(wc -l <"$RESPONSE_LOG")
  make_block_chunk "$work/chunk" "$1" "$2" 0
  publish_chunk "$work/chunk"
  wait_lines "$RESPONSE_LOG" $((replies + 1)) 30
}

case $scenario in
  crafted_with_key)
    fwimage keygen -o "$work/key" >/dev/null || fail "keygen"
    export UPDATER_FIRMWARE_KEY_FILE=$work/key.pub
    start_updater
    start_listeners
    for crafted in "$LAYOUT_STAMPED_COUNTER" 4000000000; do
      build "$work/unsigned" --counter "$crafted"
      # fwsend on the device checks with its key too: --force leaves the refusal to the Updater.
      update "$work/unsigned" 1 "Error: Bad firmware signature!" --force
      expect_counter "$UNMARKED_COUNTER" "an unsigned image with counter $crafted"
    done
    build "$work/signed" --counter 4000000000 --sign "$work/key"
    update "$work/signed" 0 Success
    expect_counter "$LAYOUT_STAMPED_COUNTER" "a signed image with counter 4000000000"
    ;;

  crafted_without_key)
    start_updater
    start_listeners
    build "$work/image" --counter 4000000000
    corrupt "$work/image" "$work/bad"
    update "$work/bad" 1 "Error: Bad firmware crc!" --force
    expect_counter "$UNMARKED_COUNTER" "an image with a bad CRC-64"
    ! grep -qF "burn offset:0, size:$BLOCK" \
      <(grep -A1000 "burn offset:$((PARTITION - BLOCK))" "$UPDATER_LOG") ||
      fail "block 0 was written again after the last block: a stamp"
    update "$work/image" 0 Success
    expect_counter "$LAYOUT_STAMPED_COUNTER" "the same image with its CRC-64 intact"
    verifies || fail "the stamped partition does not verify"
    ;;

  no_last_chunk)
    start_updater
    start_listeners
    build "$work/image" --counter "$LAYOUT_STAMPED_COUNTER"
    for ((i = 0; i < PARTITION / BLOCK; i++)); do publish_block "$work/image" "$i"; done
    sim_wait_for_log "$UPDATER_LOG" "burn offset:$((PARTITION - BLOCK)), " 30 ||
      fail "the last block not written"
    sleep 0.5
    [ ! -s "$STATUS_LOG" ] || fail "status texts without a last chunk: $(cat "$STATUS_LOG")"
    expect_counter "$UNMARKED_COUNTER" "all blocks without a last chunk"
    verifies || fail "the blocks were not all written"
    ;;

  chunk_after_success)
    start_updater
    start_listeners
    build "$work/image"
    update "$work/image" 0 Success
    expect_counter "$LAYOUT_STAMPED_COUNTER" "after Success"
    # A stray chunk: block 5 with other bytes.
    head -c "$PARTITION" /dev/zero >"$work/other"
    publish_block "$work/other" 5
    sim_wait_for_log "$UPDATER_LOG" 'burn offset:327680, ' 20 || fail "block 5 not written"
    expect_counter "$UNMARKED_COUNTER" "a chunk after Success"
    grep -qF "[I] Updater: fallback marked newer (update counter $LAYOUT_STAMPED_COUNTER), unmarked to $UNMARKED_COUNTER" \
      "$UPDATER_LOG" || fail "no line for the unmarked fallback"
    ;;

  killed_during_check)
    start_updater
    build "$work/image"
    corrupt "$work/image" "$work/bad"
    for image in bad image; do
      : >"$UPDATER_LOG"
      "${send[@]}" --force "$work/$image" >"$work/fwsend.out" 2>&1 &
      sender=$!
      # The last block is written: the Updater now checks the whole partition.
      sim_wait_for_log "$UPDATER_LOG" "burn offset:$((PARTITION - BLOCK)), " 120 ||
        fail "the last block not written"
      kill -KILL "$updater"
      wait "$updater" 2>/dev/null || true
      kill "$sender" 2>/dev/null || true
      wait "$sender" 2>/dev/null || true
      if [ "$(counter)" != "$UNMARKED_COUNTER" ]; then
        # Only a stamp that came after a whole check may be seen, and only on the good image.
        if [ "$image" != image ] || [ "$(counter)" != "$LAYOUT_STAMPED_COUNTER" ]; then
          fail "$image: counter $(counter) after the kill"
        fi
        verifies || fail "stamped, but does not verify"
      fi
      start_updater
    done
    ;;
  current_lowered | current_provisioned)
    # The current header when block 0 is written, and the one it becomes after block 9.
    if [ "$scenario" = current_lowered ]; then
      later=3
    else
      head -c "$BLOCK" /dev/zero | tr '\0' '\377' >/dev/mmcblk0p2
      later=7
    fi
    start_updater
    start_listeners
    build "$work/image"
    corrupt "$work/image" "$work/bad"
    for ((i = 0; i < 10; i++)); do publish_block "$work/bad" "$i"; done
    sim_wait_for_log "$UPDATER_LOG" "burn offset:$((9 * BLOCK)), " 30 || fail "block 9 not written"
    fwimage header --version 1.04.0 --counter "$later" -o /dev/mmcblk0p2 >/dev/null ||
      fail "fwimage header --counter $later"
    for ((i = 10; i < LAST_BLOCK; i++)); do publish_block "$work/bad" "$i"; done
    make_block_chunk "$work/last" "$work/bad" "$LAST_BLOCK" 2
    publish_for_status "$work/last" "Error: Bad firmware crc!"
    expect_counter $((later - 1)) "a refused image after the current counter became $later"
    ;;
esac
echo "scenario $scenario passed"

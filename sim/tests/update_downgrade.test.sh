#!/usr/bin/env bash
# Never back to an older version unless told: with a firmware key, the Updater refuses an
# image older than the current header's (1.04.0) at its block 0 with "Error: Firmware version
# is older than the current one!" and writes nothing of it; a file at
# UPDATER_ALLOW_DOWNGRADE_FILE (on the device /etc/updater/allow-downgrade) allows it for as
# long as it exists. Without a key every version goes on as before. The check does not
# depend on block 0 being sent: the older image that the previous update left in the fallback
# is not made the newer firmware by its last chunk alone.
set -euo pipefail
# shellcheck source=update_common.sh
source "$(dirname "$0")/update_common.sh"

update_scenarios "$@" -- refused allowed without_key last_chunk_only
write_current_header 1.04.0
make_payload "$work/payload" 300000
fwimage keygen -o "$work/key" >/dev/null || fail "keygen"
build() {  # VERSION
  fwimage build --payload "$work/payload" --version "$1" --sign "$work/key" \
    -o "$work/$1.img" >/dev/null || fail "fwimage build $1"
}
build 1.03.9
build 1.04.0
build 1.05.0
export UPDATER_ALLOW_DOWNGRADE_FILE=$work/allow-downgrade
older_text="Error: Firmware version is older than the current one!"
# A sender that checks versions itself must be told to send an older image anyway: this is a
# test of the Updater's own check.
send=(fwsend --timeout 20 --final-timeout 300)
# Not grep -q: it would stop reading early, and the help's second write would fail the pipe.
fwsend --help | grep -- '--allow-older' >/dev/null && send+=(--allow-older)

version() { fwimage info /dev/mmcblk0p3 2>/dev/null | sed -n 's/^version: *//p'; }

case $scenario in
  refused)
    export UPDATER_FIRMWARE_KEY_FILE=$work/key.pub
    start_updater
    start_listeners
    cp /dev/mmcblk0p3 "$work/before"
    # Block 0 alone, as any sender sends it first: refused, unanswered, nothing written.
    head -c "$BLOCK" "$work/1.03.9.img" >"$work/block0"
    make_chunk "$work/chunk0" 0 0 "$BLOCK" "$work/block0"
    : >"$RESPONSE_LOG"
    publish_chunk "$work/chunk0"
    wait_lines "$STATUS_LOG" 1 20
    [ "$(cat "$STATUS_LOG")" = "$older_text" ] || fail "status: $(cat "$STATUS_LOG")"
    sleep 0.3
    [ ! -s "$RESPONSE_LOG" ] || fail "the refused block was answered"
    cmp -s "$work/before" /dev/mmcblk0p3 || fail "the refused block changed the partition"
    grep -qF "[E] Firmware version is older than the current one!" "$UPDATER_LOG" ||
      fail "no error line"
    grep -qF "[I] Image version 1.03.9 is older than the current 1.04.0: refused (to install it on purpose, create '$UPDATER_ALLOW_DOWNGRADE_FILE' for that update)" \
      "$UPDATER_LOG" || fail "no line naming the versions and the setting"
    # Through fwsend: the same refusal, and the fallback's header never becomes the old
    # image's (a sender with chunks in flight may have had the next block written meanwhile,
    # and the writer keeps its counter unmarked; both leave bytes 0..39 as they were).
    update "$work/1.03.9.img" 1 "$older_text"
    cmp -s -n 40 "$work/before" /dev/mmcblk0p3 || fail "the old image's header was written"
    # The version already running, and a newer one, go on.
    update "$work/1.04.0.img" 0 Success
    update "$work/1.05.0.img" 0 Success
    [ "$(version)" = 1.05.0 ] || fail "fallback version $(version)"
    ;;

  allowed)
    export UPDATER_FIRMWARE_KEY_FILE=$work/key.pub
    start_updater
    start_listeners
    : >"$UPDATER_ALLOW_DOWNGRADE_FILE"
    update "$work/1.03.9.img" 0 Success
    expect_partition_is_image "$work/1.03.9.img" "$LAYOUT_STAMPED_COUNTER"
    grep -qF "[I] Image version 1.03.9 is older than the current 1.04.0: allowed by '$UPDATER_ALLOW_DOWNGRADE_FILE'" \
      "$UPDATER_LOG" || fail "no line saying the downgrade was allowed"
    # Read at each update: once removed, the same Updater refuses again.
    rm "$UPDATER_ALLOW_DOWNGRADE_FILE"
    update "$work/1.03.9.img" 1 "$older_text"
    ;;

  without_key)
    start_updater
    start_listeners
    update "$work/1.03.9.img" 0 Success
    expect_partition_is_image "$work/1.03.9.img" "$LAYOUT_STAMPED_COUNTER"
    ! grep -qF "older than the current" "$UPDATER_LOG" || fail "a version line without a key"
    ;;
  last_chunk_only)
    # The fallback as the update from 1.03.9 to the current 1.04.0 left it: the older image,
    # signed, its counter one below the current. One chunk, its last block flagged as the last, asks the Updater
    # to verify and stamp what the partition holds.
    export UPDATER_FIRMWARE_KEY_FILE=$work/key.pub
    cp "$work/1.03.9.img" /dev/mmcblk0p3
    stamp_counter /dev/mmcblk0p3 "$UNMARKED_COUNTER"
    expect_partition_is_image "$work/1.03.9.img" "$UNMARKED_COUNTER"
    start_updater
    start_listeners
    make_block_chunk "$work/last" /dev/mmcblk0p3 "$LAST_BLOCK" 2
    publish_for_status "$work/last" "$older_text"
    expect_partition_is_image "$work/1.03.9.img" "$UNMARKED_COUNTER"
    ! grep -qF '[I] Update is ok!' "$UPDATER_LOG" || fail "the old image was reported ok"
    # Allowed on purpose, the same chunk makes it the newer firmware.
    : >"$UPDATER_ALLOW_DOWNGRADE_FILE"
    publish_for_status "$work/last" Success
    expect_partition_is_image "$work/1.03.9.img" "$LAYOUT_STAMPED_COUNTER"
    ;;
esac
echo "scenario $scenario passed"

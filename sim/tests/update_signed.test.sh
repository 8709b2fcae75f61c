#!/usr/bin/env bash
# Signed updates through the real broker. With a firmware key (named by
# UPDATER_FIRMWARE_KEY_FILE, as the simulated device allows), an image signed with its private
# key ends in "Success"; an image signed by another key and an unsigned one end in
# "Error: Bad firmware signature!" with the fallback's update counter one below the current
# header's (not marked newer). Without a key, signed and unsigned images both succeed. A key file that is present but
# malformed, a FIFO or a dangling link stops the Updater at start-up, before it connects.
set -euo pipefail
# shellcheck source=update_common.sh
source "$(dirname "$0")/update_common.sh"

update_scenarios "$@" -- with_key refused without_key bad_key_file
write_current_header 1.04.0
make_payload "$work/payload" 2000000
fwimage keygen -o "$work/key" >"$work/keygen.out" || fail "keygen"
fwimage keygen -o "$work/other" >/dev/null || fail "keygen"
id=$(sed -n 's/^key id: *//p' "$work/keygen.out")
build() {  # OUT [fwimage build option...]
  local out=$1
  shift
  fwimage build --payload "$work/payload" --version 1.05.2 "$@" -o "$out" >/dev/null ||
    fail "fwimage build $*"
}
build "$work/signed" --sign "$work/key"
build "$work/foreign" --sign "$work/other"
build "$work/unsigned"
send=(fwsend --timeout 20 --final-timeout 300)


case $scenario in
  with_key)
    export UPDATER_FIRMWARE_KEY_FILE=$work/key.pub
    start_updater
    start_listeners
    grep -qF "[I] Firmware signatures are checked with key id $id from '$work/key.pub'" \
      "$UPDATER_LOG" || fail "no key line"
    update "$work/signed" 0 Success
    grep -qF "signature verifies with key id $id" "$work/fwsend.out" || fail "fwsend: $(cat "$work/fwsend.out")"
    expect_partition_is_image "$work/signed" "$LAYOUT_STAMPED_COUNTER"
    grep -qF '[I] Update is ok!' "$UPDATER_LOG" || fail "no '[I] Update is ok!'"
    fwimage info --key "$work/key.pub" /dev/mmcblk0p3 | grep -q '^verified: *yes' ||
      fail "the partition does not verify with fwimage"
    ;;

  refused)
    export UPDATER_FIRMWARE_KEY_FILE=$work/key.pub
    start_updater
    start_listeners
    for image in foreign unsigned; do
      # fwsend finds the device's key and refuses the image itself; with --force the Updater
      # has the last word.
      status=0
      fwsend "$work/$image" >"$work/fwsend.out" 2>&1 || status=$?
      [ "$status" = 1 ] || fail "fwsend $image without --force: exit $status"
      grep -qF 'its signature does not verify with key id' "$work/fwsend.out" ||
        fail "fwsend did not check the signature: $(cat "$work/fwsend.out")"
      send+=(--force)
      update "$work/$image" 1 "Error: Bad firmware signature!"
      unset 'send[-1]' 
      grep -qF 'Bad firmware signature!' "$work/fwsend.out" ||
        fail "fwsend output: $(cat "$work/fwsend.out")"
      # The current header's 7 less one, not the next one: the fallback is not marked newer.
      [ "$(counter)" = "$UNMARKED_COUNTER" ] || fail "$image: update counter $(counter) after a refused image"
    done
    grep -qF 'the image is not signed; a device with this key answers' "$work/fwsend.out" ||
      fail "fwsend did not say the image is unsigned: $(cat "$work/fwsend.out")"
    [ "$(grep -cF '[E] Bad firmware signature!' "$UPDATER_LOG")" = 2 ] || fail "error lines"
    grep -qF '[E] Firmware signature: the image is signed by another key' "$UPDATER_LOG" ||
      fail "no reason for the foreign image"
    grep -qF '[E] Firmware signature: the image is not signed' "$UPDATER_LOG" ||
      fail "no reason for the unsigned image"
    ! grep -qF '[I] Update is ok!' "$UPDATER_LOG" || fail "a refused image was reported ok"
    # A good image after the refused ones still goes through.
    update "$work/signed" 0 Success
    [ "$(counter)" = "$LAYOUT_STAMPED_COUNTER" ] || fail "update counter $(counter) after the signed image"
    ;;

  without_key)
    start_updater
    start_listeners
    grep -qF "[I] Firmware signatures are not checked: no key file '/etc/updater/firmware.pub'" \
      "$UPDATER_LOG" || fail "no line saying that signatures are not checked"
    update "$work/unsigned" 0 Success
    expect_partition_is_image "$work/unsigned" "$LAYOUT_STAMPED_COUNTER"
    update "$work/signed" 0 Success
    expect_partition_is_image "$work/signed" "$LAYOUT_STAMPED_COUNTER"
    ;;

  bad_key_file)
    # Malformed, a FIFO (never waited on), a link to nothing: each stops the start at once.
    printf 'not a key\n' >"$work/bad.pub"
    mkfifo "$work/fifo.pub"
    ln -s "$work/gone.pub" "$work/dangling.pub"
    sysready || fail "sysready"
    for pair in "bad.pub:not a PEM Ed25519 public key" "fifo.pub:not a regular file" \
      "dangling.pub:is a link to '$work/gone.pub', which does not exist"; do
      key=$work/${pair%%:*}
      status=0
      UPDATER_FIRMWARE_KEY_FILE=$key timeout 10 Updater >>"$UPDATER_LOG" 2>&1 || status=$?
      [ "$status" = 1 ] || fail "Updater exit status $status with $key, expected 1"
      grep -F "[E] Firmware key: key file '$key'" "$UPDATER_LOG" | grep -qF "${pair#*:}" ||
        fail "no clear error line for $key"
    done
    [ "$(broker_count ": Updater 0 $PUT\$")" = 0 ] || fail "the Updater subscribed anyway"
    ;;
esac
echo "scenario $scenario passed"

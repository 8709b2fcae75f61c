#!/usr/bin/env bash
# The partitions that "header=" and "fallback=" name on the kernel command line. A fallback
# that is the current firmware's own device (the same path, a link to it, or another name of
# the same file) is refused at every chunk: the status says that the block was not written,
# an "[E]" line names both paths, and no byte of either partition changes. The same for a
# fallback path of 128 characters or more (the Updater would not find it again to finish the
# update), with an "[E]" line naming the path and its length; one of 127 takes a whole update.
set -euo pipefail
# shellcheck source=update_common.sh
source "$(dirname "$0")/update_common.sh"

# A path of N characters in /tmp (private to each device), N >= 6.
long_path() {  # N
  local name
  printf -v name '%*s' $(($1 - 5)) ''
  echo "/tmp/${name// /f}"
}

# The "fallback=" of each scenario. /state/header.img is the file that the device binds at
# /dev/mmcblk0p2: the same file under another name, which no link resolves to.
fallback_of() {  # SCENARIO
  case $1 in
    same_path) echo /dev/mmcblk0p2 ;;
    same_link) echo /tmp/current-firmware ;;
    same_file) echo /state/header.img ;;
    path_*) long_path "${1#path_}" ;;
  esac
}

device_options() {
  printf '%s\n' --cmdline "console=ttyS0 header=/dev/mmcblk0p2 fallback=$(fallback_of "$1") quiet"
}

update_scenarios "$@" -- same_path same_link same_file path_127 path_128 path_255
write_current_header 1.04.0
make_payload "$work/payload" 300000
fwimage build --payload "$work/payload" --version 1.05.0 -o "$work/image" >/dev/null ||
  fail "fwimage build"
fallback=$(fallback_of "$scenario")
case $scenario in
  same_link) ln -s /dev/mmcblk0p2 "$fallback" ;;
  same_file) [ "$fallback" -ef /dev/mmcblk0p2 ] || fail "$fallback is not /dev/mmcblk0p2's file" ;;
  path_*) ln -s /dev/mmcblk0p3 "$fallback" ;;
esac
grep -qF " fallback=$fallback " /proc/cmdline || fail "command line: $(cat /proc/cmdline)"
start_updater
start_listeners

case $scenario in
  path_127)
    send=(fwsend --timeout 20 --final-timeout 300)
    update "$work/image" 0 Success
    expect_partition_is_image "$work/image" "$LAYOUT_STAMPED_COUNTER"
    ;;

  *)
    sums=$(sha256sum /dev/mmcblk0p2 /dev/mmcblk0p3)
    # Block 0 first, as any sender sends it; then block 1, as a sender that carries on after
    # the error would.
    for index in 0 1; do
      make_block_chunk "$work/chunk$index" "$work/image" "$index" 0
      publish_for_status "$work/chunk$index" \
        "Error: Couldn't reflash block! Possible reason: firmware file is invalid."
    done
    case $scenario in
      same_*) why="is the current firmware's device" paths=("$fallback" /dev/mmcblk0p2) ;;
      *) why="characters long" paths=("$fallback") ;;
    esac
    lines=$(grep -F '[E] ' "$UPDATER_LOG" | grep -F "$why") || fail "no '[E]' line with '$why'"
    for path in "${paths[@]}"; do
      lines=$(grep -F "$path" <<<"$lines") || fail "no '[E]' line with '$why' names '$path'"
    done
    [ "$(sha256sum /dev/mmcblk0p2 /dev/mmcblk0p3)" = "$sums" ] || fail "a partition changed"
    ;;
esac
echo "scenario $scenario passed"

# shellcheck shell=bash
# scripts/powercut: the rig of both campaigns: times, waits, the start of a device
# and the disk a power cut leaves.
# What scripts/powercut sets, checked: the sim/vm command, the image folder, the replayer,
# the cut model and the data partition's offset on the disk.
: "${vm:?}" "${img:?}" "${replay:?}" "${model:?}" "${data_offset:?}"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Seconds with two decimals from milliseconds.
secs() { printf '%d.%02d' $(($1 / 1000)) $(($1 % 1000 / 10)); }

# Waits until FILE has a line matching REGEX or process PID has ended; at most S seconds.
wait_for() {
  local file=$1 regex=$2 pid=$3 limit=$(( $(date +%s) + $4 ))
  while [ "$(date +%s)" -lt "$limit" ]; do
    grep -Eq -- "$regex" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.02
  done
  return 1
}

# Starts the device of DIR on DISK (with a write log for the log models); extra arguments go to
# sim/vm start.
vm_start() {
  local dir=$1 disk=$2; shift 2
  local log_args=()
  [ "$model" = kill ] || log_args=(--log "$dir/writes.log")
  rm -rf "$dir/vm"
  if ! "$vm" start --image "$img" --disk "$disk" "${log_args[@]}" "$@" "$dir/vm" \
       2>"$dir/start.err"; then
    # A torn ext4 superblock (the random model tears writes at 512 bytes, the superblock is
    # 1 KiB) does not mount: the device's boot would check the partition, so the host does it
    # here, notes it, and starts again. Anything else is a failure of the rig.
    grep -q 'Structure needs cleaning' "$dir/start.err" ||
      { cat "$dir/start.err" >&2; die "the device did not start (see $dir/vm)"; }
    fsck_data "$dir" "$disk"
    rm -rf "$dir/vm"
    "$vm" start --image "$img" --disk "$disk" "${log_args[@]}" "$@" "$dir/vm" ||
      die "the device did not start after the check of its data partition (see $dir/vm)"
  fi
  cat "$dir/vm/start-ms" >>"$dir/start-ms"
  cat "$dir/vm/restore-ms" >>"$dir/restore-ms"
}

# Checks and repairs the ext4 data partition of DISK with e2fsck.
fsck_data() {
  local dir=$1 disk=$2 part=$1/data.ext4
  dd if="$disk" of="$part" bs=1M iflag=skip_bytes,count_bytes skip="$data_offset" \
    count=$((LAYOUT_DATA_SECTORS * LAYOUT_SECTOR)) status=none
  e2fsck -fy "$part" >>"$dir/fsck.out" 2>&1 || true
  dd if="$part" of="$disk" bs=1M oflag=seek_bytes seek="$data_offset" conv=notrunc status=none
  rm -f "$part"
  echo "cycle after a cut: the data partition needed e2fsck" >>"$dir/fscks"
}

# After the cut: the disk that the model leaves. START is the disk as it was when the device
# started; DISK becomes the result. Prints the replay's line.
rebuild_disk() {
  local dir=$1 start=$2 disk=$3 replay_seed=$4
  [ "$model" = kill ] && return 0
  cp --sparse=always "$start" "$disk"
  if [ "$model" = random ]; then
    "$replay" --log "$dir/writes.log" --disk "$disk" --random "$replay_seed"
  else
    "$replay" --log "$dir/writes.log" --disk "$disk"
  fi
}

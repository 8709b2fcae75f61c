# shellcheck shell=bash
# scripts/powercut: the updates campaign: its files, its machines and their cycles.
# The rules of a cycle are fwupdate-cycle's (sim/powercut/updates/update_cycle.h); the device
# side is sim/guest/powercut-update.
# What scripts/powercut sets, checked: the sim/vm command, the image folder, the host's
# fwimage, the cycle rules and oracle programs, the work folder, --count, --seed, -v and
# --no-flush (0 or 1).
: "${vm:?}" "${img:?}" "${fwimage:?}" "${cycle_rules:?}" "${updates_oracle:?}"
: "${work:?}" "${count:?}" "${seed:?}" "${verbose:?}" "${noflush:?}"
# The device program's option of the negative control.
noflush_arg=()
[ "$noflush" = 0 ] || noflush_arg=(--noflush)

# The update campaign's image kinds, in the order of its summary, and the rules of its cycles
# (fwupdate-cycle: the plan, the draws, how each kind is built and must end, the verdict).
mapfile -t update_kinds < <("$cycle_rules" kinds)
current_counter=$LAYOUT_CURRENT_COUNTER
# Printed by the device (powercut-update --watch) once the Updater has written the last block.
last_block_mark="powercut: last block written"

# Prints the value NAME of KIND's recipe (fwupdate-cycle recipe).
recipe_field() {
  "$cycle_rules" recipe "$1" --current "$current_counter" | sed -n "s/^$2 //p"
}

# Writes the image of KIND into share folder DIR (with the device's public key for a kind that
# has one), from the payload and the keys in the work folder.
build_update_image() {
  local kind=$1 dir=$2 args=() counter sign
  counter=$(recipe_field "$kind" counter)
  sign=$(recipe_field "$kind" sign)
  [ "$counter" = 0 ] || args+=(--counter "$counter")
  [ "$sign" = none ] || args+=(--sign "$work/$sign.key")
  mkdir -p "$dir"
  local payload=$work/payload
  [ "$(recipe_field "$kind" adaptive)" = 0 ] || payload=$work/adaptive-payload
  "$fwimage" build --payload "$payload" --version "$(recipe_field "$kind" version)" \
    "${args[@]}" -o "$dir/image" >/dev/null
  if [ "$(recipe_field "$kind" corrupt)" = 1 ]; then
    "$cycle_rules" corrupt "$dir/image"
    ! "$fwimage" info "$dir/image" >/dev/null 2>&1 || die "the $kind image still verifies"
  fi
  [ "$(recipe_field "$kind" key)" = 0 ] || cp "$work/device.key.pub" "$dir/firmware.pub"
}

# Cuts the power of DIR's device DELAY_MS after the update it runs in the background (PID)
# started (MODE update) or wrote its last block (MODE final); prints when the cut fell. The
# caller waits for PID.
cut_update() {
  local dir=$1 pid=$2 mode=$3 delay_ms=$4 moment
  moment="$delay_ms ms into the update"
  if [ "$mode" = final ]; then
    moment="$delay_ms ms after the last block"
    wait_for "$dir/vm/console.log" "$last_block_mark" "$pid" 120 ||
      moment="$delay_ms ms after the update ended before its last block"
  fi
  sleep "$(secs "$delay_ms")"
  "$vm" kill "$dir/vm"
  echo "$moment"
}

# The update runs with the ext4 partition unmounted: sync() flushes each mounted file system's
# disk, and with /storage0 on the same disk that flush would also cover the fallback partition
# and hide an Updater that never flushes it. Unmounted, the partition's writes are kept only by
# the Updater's own flushes.
# The base disk of the cycles that start with the fallback BEFORE (older, newer, or image: the
# image of KIND itself) in DIR.
before_disk() {
  local dir=$1 before=$2 kind=$3
  if [ "$before" = image ]; then echo "$dir/disk.image.$kind"; else echo "$dir/disk.$before"; fi
}

# How the device sends KIND's image from block FROM on, fwsend with the options given after
# FROM: the last arguments of powercut-update, one a line (a kind whose first block is not 0
# sends its last chunk alone).
sender_args() {
  local kind=$1 from=$2 args=("${@:3}")
  if [ "$(recipe_field "$kind" first-block)" != 0 ]; then
    printf '%s\n' --last-chunk -- /share/image
    return
  fi
  [ "$(recipe_field "$kind" outcome)" = Success ] || args+=(--force)
  # Every kind but the adaptive one is a full update: fwsend would otherwise skip the blocks
  # that the fallback holds already (the padding at the image's end, the last block among
  # them). --from-block sends every block from there.
  if [ "$from" != 0 ]; then
    args+=(--from-block "$from")
  elif [ "$(recipe_field "$kind" adaptive)" = 0 ]; then
    args+=(--full)
  fi
  printf '%s\n' -- "${args[@]}" /share/image
}

# One update cycle in DIR: the image of KIND sent over the disk BEFORE (the fallback holding an
# earlier image, or the image itself), the power cut DELAY ms after the start (MODE update) or
# after the last block was written (MODE final); judge, reboot and finish the update, which must
# end as the kind says.
updates_cycle() {
  local dir=$1 kind=$2 mode=$3 before=$4 delay_ms=$5 replay_seed=$6
  local base disk=$dir/disk share=$work/share/$kind key=() send=()
  local oracle_args reported from st after_cut=0 after_resume=0 verdict t0 moment pid after=""
  base=$(before_disk "$dir" "$before" "$kind")
  mapfile -t send < <(sender_args "$kind" 0)
  oracle_args=(--image "$share/image" --fallback "$disk" --offset "$fallback_offset"
    --header "$disk" --header-offset "$header_offset")
  if [ "$(recipe_field "$kind" key)" = 1 ]; then
    key=(--key)
    oracle_args+=(--key "$share/firmware.pub")
  fi
  t0=$(now_ms)
  cp --sparse=always "$base" "$disk"
  vm_start "$dir" "$disk" --share "$share" --no-mount
  "$vm" exec "$dir/vm" -- powercut-update "${key[@]}" --watch "${noflush_arg[@]}" --lines \
    "${send[@]}" >"$dir/out" 2>&1 &
  pid=$!
  moment=$(cut_update "$dir" "$pid" "$mode" "$delay_ms")
  wait "$pid" 2>/dev/null || true
  cp "$dir/vm/console.log" "$dir/out"
  rebuild_disk "$dir" "$base" "$disk" "$replay_seed" >"$dir/replay.out" ||
    die "$dir: blklog-replay failed: $(cat "$dir/replay.out")"
  reported=$("$cycle_rules" reported "$dir/out")
  [ "$reported" != success ] || after=" (after Success)"
  if [ "$reported" = none ]; then reported=""; else reported=--$reported; fi
  "$updates_oracle" "${oracle_args[@]}" ${reported:+"$reported"} >"$dir/oracle.out" 2>&1 ||
    after_cut=$?
  # After the reboot the update carries on where fwsend had got to.
  from=$("$cycle_rules" resume-block "$kind" "$dir/out")
  mapfile -t send < <(sender_args "$kind" "$from" --quiet)
  vm_start "$dir" "$disk" --share "$share" --no-mount
  set +e
  "$vm" exec "$dir/vm" --timeout 180 -- powercut-update "${key[@]}" "${noflush_arg[@]}" \
    "${send[@]}" >"$dir/resume.out" 2>&1
  st=$?
  set -e
  "$vm" stop "$dir/vm"
  reported=--success
  [ "$(recipe_field "$kind" outcome)" = Success ] || reported=--refused
  "$updates_oracle" "${oracle_args[@]}" "$reported" >>"$dir/oracle.out" 2>&1 || after_resume=$?
  verdict=$("$cycle_rules" verdict "$kind" --from "$from" --resume-status "$st" \
    --resume-output "$dir/resume.out" --after-cut "$after_cut" --after-resume "$after_resume")
  echo $(( $(now_ms) - t0 )) >>"$dir/cycle-ms"
  if [ "$verdict" != survived ]; then
    { echo "${dir##*/} $kind image, fallback $before before, cut $moment: $verdict"
      cat "$dir/oracle.out" "$dir/resume.out"; tail -n 3 "$dir/out"; } >>"$work/violations"
    cp "$dir/out" "$dir/violation.$(date +%s%N).out"
  fi
  echo "$kind $mode $before ${verdict%% *}" >>"$dir/cycles"
  echo "$verdict" >"$dir/verdict"
  [ "$verbose" = 0 ] || echo "${dir##*/} $kind image, fallback $before before," \
    "cut $moment$after: $verdict, resumed from block $from"
}

# A full update of the signed image on a device with the key, without a cut, in DIR: writes
# DIR/calibration with how long it took here in all and from the write of the last block on
# (the cut moments are spread over 1.25 times either, so that about a fifth of the cuts fall
# after "Success"), and what the Updater used (peak RSS, CPU time in clock ticks of 10 ms).
updates_calibrate() {
  local dir=$1 t0 t1 full_ms final_ms pid
  cp --sparse=always "$dir/disk.older" "$dir/disk"
  vm_start "$dir" "$dir/disk" --share "$work/share/signed" --no-mount
  t0=$(now_ms)
  "$vm" exec "$dir/vm" --timeout 300 -- powercut-update --key --watch "${noflush_arg[@]}" \
    --usage -- --quiet --full /share/image >"$dir/calibration.out" 2>&1 &
  pid=$!
  wait_for "$dir/vm/console.log" "$last_block_mark" "$pid" 300 ||
    { cat "$dir/calibration.out" >&2; die "$dir: the update without a cut wrote no last block"; }
  t1=$(now_ms)
  wait "$pid" || { cat "$dir/calibration.out" >&2; die "$dir: the update without a cut failed"; }
  full_ms=$(( $(now_ms) - t0 )) final_ms=$(( $(now_ms) - t1 ))
  "$vm" stop "$dir/vm"
  echo "$full_ms $final_ms $(sed -n 's/^updater-usage //p' "$dir/calibration.out")" \
    >"$dir/calibration"
}

# The same for the last chunk of KIND alone, over the disk that holds KIND's image before (the
# Updater may end it either way): writes DIR/calibration.last-chunk with how long it took in
# all and from the write of the block on.
updates_calibrate_last_chunk() {
  local dir=$1 kind=$2 t0 t1 pid st=0
  cp --sparse=always "$(before_disk "$dir" image "$kind")" "$dir/disk"
  vm_start "$dir" "$dir/disk" --share "$work/share/$kind" --no-mount
  t0=$(now_ms)
  "$vm" exec "$dir/vm" --timeout 300 -- powercut-update --key --watch "${noflush_arg[@]}" \
    --last-chunk -- /share/image >"$dir/calibration.last-chunk.out" 2>&1 &
  pid=$!
  wait_for "$dir/vm/console.log" "$last_block_mark" "$pid" 300 ||
    { cat "$dir/calibration.last-chunk.out" >&2; die "$dir: the last chunk was not written"; }
  t1=$(now_ms)
  wait "$pid" || st=$?
  [ "$st" -le 1 ] ||
    { cat "$dir/calibration.last-chunk.out" >&2; die "$dir: the last chunk got no status"; }
  echo "$(( $(now_ms) - t0 )) $(( $(now_ms) - t1 ))" >"$dir/calibration.last-chunk"
  "$vm" stop "$dir/vm"
}

# An adaptive update without a cut in DIR, over the fallback that holds the earlier image:
# writes DIR/calibration.adaptive with how long it took in all.
updates_calibrate_adaptive() {
  local dir=$1 t0
  cp --sparse=always "$dir/disk.older" "$dir/disk"
  vm_start "$dir" "$dir/disk" --share "$work/share/adaptive" --no-mount
  t0=$(now_ms)
  "$vm" exec "$dir/vm" --timeout 300 -- powercut-update "${noflush_arg[@]}" -- --quiet \
    /share/image >"$dir/calibration.adaptive.out" 2>&1 ||
    { cat "$dir/calibration.adaptive.out" >&2
      die "$dir: the adaptive update without a cut failed"; }
  echo $(( $(now_ms) - t0 )) >"$dir/calibration.adaptive"
  "$vm" stop "$dir/vm"
}

# One machine's cycles: the lines of the file PLAN ("KIND MODE" each), on disks of its own.
updates_worker() {
  local dir=$1 plan=$2 worker_seed=$3 cycles=0 survived=0 violated=0
  local base=$dir/disk.base before kind mode cut_ms replay_seed full_ms final_ms line lines=()
  local last_kind="" last_ms=0 last_final_ms=0 adaptive_ms=0
  "$vm" disk --image "$img" "$base"
  "$fwimage" header --version 1.04.0 --counter "$current_counter" -o "$dir/header" >/dev/null
  dd if="$dir/header" of="$base" bs="$LAYOUT_SECTOR" seek="$LAYOUT_HEADER_START" conv=notrunc \
    status=none
  # Before the update the fallback holds an earlier image that verifies: the firmware before the
  # current one ("older", counter 6), or an update that was finished but not yet booted, marked
  # newer than the current header (counter 8, signed with the device's key); the Updater must
  # write over either safely.
  for before in older newer; do
    cp --sparse=always "$base" "$dir/disk.$before"
    dd if="$work/previous-$before" of="$dir/disk.$before" bs="$LAYOUT_SECTOR" \
      seek="$LAYOUT_FALLBACK_START" conv=notrunc status=none
  done
  # A kind that sends its last chunk alone finds the rest of its image in the fallback.
  for kind in "${update_kinds[@]}"; do
    [ "$(recipe_field "$kind" first-block)" != 0 ] || continue
    last_kind=$kind
    cp --sparse=always "$base" "$(before_disk "$dir" image "$kind")"
    dd if="$work/share/$kind/image" of="$(before_disk "$dir" image "$kind")" \
      bs="$LAYOUT_SECTOR" seek="$LAYOUT_FALLBACK_START" conv=notrunc status=none
  done
  updates_calibrate "$dir"
  read -r full_ms final_ms _ <"$dir/calibration"
  updates_calibrate_adaptive "$dir"
  read -r adaptive_ms <"$dir/calibration.adaptive"
  if [ -n "$last_kind" ]; then
    updates_calibrate_last_chunk "$dir" "$last_kind"
    read -r last_ms last_final_ms <"$dir/calibration.last-chunk"
  fi
  mapfile -t lines < <("$cycle_rules" schedule --seed "$worker_seed" --full-ms "$full_ms" \
    --final-ms "$final_ms" --last-chunk-ms "$last_ms" --last-chunk-final-ms "$last_final_ms" \
    --adaptive-ms "$adaptive_ms" "$plan")
  for line in "${lines[@]}"; do
    read -r kind mode before cut_ms replay_seed <<<"$line"
    updates_cycle "$dir" "$kind" "$mode" "$before" "$cut_ms" "$replay_seed"
    cycles=$((cycles + 1))
    if [ "$(cat "$dir/verdict")" = survived ]; then
      survived=$((survived + 1))
    else
      violated=$((violated + 1))
    fi
  done
  echo "cycles $cycles survived $survived violated $violated" >"$dir/summary"
}

# The update campaign's files: the payload, the keys, one share folder per image kind, the
# earlier images of the fallback, and PLAN: which image kind each cycle sends and where its cut
# falls, from the seed (fwupdate-cycle plan).
updates_prepare() {
  local plan=$1 kind piece
  head -c 10000000 /dev/urandom >"$work/payload"
  "$fwimage" keygen -o "$work/device.key" >/dev/null
  "$fwimage" keygen -o "$work/other.key" >/dev/null
  head -c 1000000 /dev/urandom >"$work/previous-payload"
  # The adaptive image: the earlier images' payload with 8 of its 4 KiB pieces replaced.
  cp "$work/previous-payload" "$work/adaptive-payload"
  for piece in 3 17 40 41 90 150 200 243; do
    head -c 4096 /dev/urandom |
      dd of="$work/adaptive-payload" bs=4096 seek="$piece" count=1 conv=notrunc status=none
  done
  for kind in "${update_kinds[@]}"; do build_update_image "$kind" "$work/share/$kind"; done
  "$fwimage" build --payload "$work/previous-payload" --version 1.03.0 \
    --counter $((current_counter - 1)) -o "$work/previous-older" >/dev/null
  "$fwimage" build --payload "$work/previous-payload" --version 1.04.1 \
    --counter $((current_counter + 1)) --sign "$work/device.key" -o "$work/previous-newer" \
    >/dev/null
  "$cycle_rules" plan --seed "$seed" --count "$count" >"$plan"
}

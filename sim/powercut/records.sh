# shellcheck shell=bash
# scripts/powercut: the records campaign, one chain of cuts per machine.
# What scripts/powercut sets, checked: the sim/vm command, the image folder, the cut model,
# the oracle, the work folder, -v (0 or 1) and the device program's preload (may be empty).
: "${vm:?}" "${img:?}" "${model:?}" "${records_oracle:?}" "${work:?}"
: "${verbose:?}" "${preload?}"

# One cycle of a record chain in DIR, whose oracle state is STATE: the device stores records
# on DISK (START: a copy of it), the power is cut DELAY_MS into the stores, and DISK becomes
# what the model keeps (the random model drawing with REPLAY_SEED).
records_cut() {
  local dir=$1 state=$2 disk=$3 start=$4 delay_ms=$5 replay_seed=$6 pid
  # Emptied here, not by the background command: the wait below must not read the last
  # cycle's lines.
  : >"$dir/out"
  "$vm" exec "$dir/vm" -- \
    "${preload}keepsake-powercut $("$records_oracle" --state "$state" command)" >"$dir/out" 2>&1 &
  pid=$!
  wait_for "$dir/out" '^kpc (loads-done|storing)' "$pid" 120 ||
    { cat "$dir/out" >&2; die "chain $dir: the device program did not start storing"; }
  sleep "$(secs "$delay_ms")"
  "$vm" kill "$dir/vm"
  wait "$pid" 2>/dev/null || true
  # The whole console, to its last byte: what the device said before the cut.
  cp "$dir/vm/console.log" "$dir/out"
  grep -q '^kpc failed' "$dir/out" && { cat "$dir/out" >&2; die "chain $dir: a Store failed"; }
  rebuild_disk "$dir" "$start" "$disk" "$replay_seed" >"$dir/replay.out" ||
    die "chain $dir: blklog-replay failed: $(cat "$dir/replay.out")"
}

# The oracle's judgement of cycle CYCLE of the chain in DIR, from what the device printed
# (DIR/out); a violation goes into the campaign's list.
records_judge() {
  local dir=$1 state=$2 cycle=$3 st=0
  "$records_oracle" --state "$state" check "$dir/out" >"$dir/check.out" || st=$?
  if ((cycle == 1)) && [ "$st" != 0 ]; then
    cat "$dir/check.out" "$dir/out" >&2
    die "chain $dir: the first boot, before any cut, failed"
  fi
  case $st in
    0) ;;
    1) { echo "chain ${dir##*/} cycle $cycle: violated"; cat "$dir/check.out"; } \
         >>"$work/violations"
       cp "$dir/out" "$dir/violation.$cycle.out" ;;
    *) cat "$dir/check.out" "$dir/out" >&2
       die "chain $dir: the oracle cannot judge cycle $cycle" ;;
  esac
}

# One record chain: CUTS cycles on a disk of its own, then a boot that only loads.
records_chain() {
  local dir=$1 cuts=$2 chain_seed=$3
  local state=$dir/oracle disk=$dir/disk start=$dir/disk.start cycle delay_ms t0
  RANDOM=$chain_seed
  "$vm" disk --image "$img" "$disk"
  "$records_oracle" --state "$state" init "$chain_seed" 3
  for ((cycle = 1; cycle <= cuts + 1; cycle++)); do
    t0=$(now_ms)
    [ "$model" = kill ] || cp --sparse=always "$disk" "$start"
    vm_start "$dir" "$disk"
    if ((cycle <= cuts)); then
      # The cut lands 0 to 3 s into the stores.
      delay_ms=$(( (RANDOM * 32768 + RANDOM) % 3000 ))
      records_cut "$dir" "$state" "$disk" "$start" "$delay_ms" $((RANDOM * 32768 + RANDOM))
    else
      delay_ms=""
      "$vm" exec "$dir/vm" -- \
        "keepsake-powercut $("$records_oracle" --state "$state" command --load-only)" \
        >"$dir/out" 2>&1 || true
      "$vm" stop "$dir/vm"
    fi
    records_judge "$dir" "$state" "$cycle"
    echo $(( $(now_ms) - t0 )) >>"$dir/cycle-ms"
    [ "$verbose" = 0 ] || echo "chain ${dir##*/} cycle $cycle: $(tail -n 1 "$dir/check.out")$(
      [ -z "$delay_ms" ] || echo " (cut $delay_ms ms into the stores)")"
  done
  # The first check judged the fresh disk, not a cut.
  "$records_oracle" --state "$state" summary |
    awk '{ print "cycles", $2 - 1, "survived", $4 - 1, "violated", $6 }' >"$dir/summary"
}

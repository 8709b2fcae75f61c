# shellcheck shell=bash
# sim/vm: the image folder of a build: kernel, initramfs, the build's device-layout.sh, and the
# machine booted once and saved (state), reused for as long as its inputs stay the same.
# Needs: src, cache, cmdline, memory, die, debs.sh, initramfs.sh, disk.sh, qemu.sh (the
# settings checked below).
: "${src:?}" "${cache:?}"
: "${cmdline:?}" "${memory:?}"
: "${readelf_cmd:?}"

# A quick key from the names, sizes and times of what goes into BUILD's image, and the sources
# of sim/vm: finds an image built before without assembling the tree again.
image_quick_key() {
  local build=$1
  (find "$build" -type f -perm -u+x ! -path '*/CMakeFiles/*' ! -path '*/_deps/*' \
     -printf '%p %s %T@\n'
   find "$build" -name 'lib*.so*' ! -path '*/CMakeFiles/*' -printf '%p %s %T@\n'
   cat "$src/sim/vm" "$src/sim/vm.d"/*.sh "$src/sim/guest"/* "$build/device-layout.sh" \
     "$src/sim/broker/mosquitto.conf.in") |
    LC_ALL=C sort | sha256sum | cut -c1-16
}

# Prints the image folder for the armhf build tree BUILD, assembling and saving it first when
# there is none for its current programs. Holds the cache's lock while it assembles.
image_for_build() {
  local build=$1 root hash quick img
  command -v qemu-system-arm >/dev/null || die "qemu-system-arm is not installed; run scripts/setup"
  command -v "$readelf_cmd" >/dev/null || die "$readelf_cmd is not installed; run scripts/setup"
  [ -d "$build" ] ||
    die "build tree '$build' does not exist (cmake --preset armhf && cmake --build --preset armhf)"
  [ -f "$build/device-layout.sh" ] ||
    die "no device-layout.sh in '$build' (configure it again: cmake --preset armhf)"
  mkdir -p "$cache"
  quick=$(image_quick_key "$build")
  if [ -f "$cache/quick-$quick" ] && [ -f "$(cat "$cache/quick-$quick")/state" ]; then
    cat "$cache/quick-$quick"
    return 0
  fi
  exec 8>"$cache/lock"
  flock 8
  fetch_all
  # Trees of an assembly that was stopped half-way (the lock is ours: none is in use).
  rm -rf "$cache"/rootfs.*
  root=$cache/rootfs.$$
  build_rootfs "$build" "$root"
  hash=$( (cd "$root" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum;
           find . -type l -printf '%p %l\n' | LC_ALL=C sort
           echo "$cmdline $memory"; cat "$src/sim/vm" "$src/sim/vm.d"/*.sh) |
         sha256sum | cut -c1-16)
  img=$cache/img-$hash
  if [ ! -f "$img/state" ]; then
    rm -rf "$img"
    mkdir -p "$img"
    (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) |
      gzip -1 >"$img/initramfs.cpio.gz"
    cp "$(find "$cache/root/$(kernel_pkg)/boot" -name 'vmlinuz-*' -print -quit)" "$img/vmlinuz"
    cp "$root/etc/device-layout.sh" "$img/device-layout.sh"
    save_machine "$img"
  fi
  rm -rf "$root"
  echo "$img" >"$cache/quick-$quick"
  exec 8>&-
  echo "$img"
}

# Boots IMG once with a scratch disk, waits for the control channel and saves the machine into
# IMG/STATE (default: state); notes the boot's milliseconds in IMG/STATE-boot-ms (boot-ms for
# the plain machine). The rest of the arguments go to qemu as well: a restore must be given
# the same ones (the counted machine's -icount).
save_machine() {
  local img=$1 state=${2:-state} rundir=$1/boot t0 args
  shift $(($# < 2 ? $# : 2))
  mkdir -p "$rundir"
  layout_load "$img/device-layout.sh"
  make_disk "$rundir/disk"
  make_share "" "$rundir/share"
  mapfile -t args < <(qemu_args "$img" "$rundir/disk" "$rundir/share" "")
  t0=$(date +%s%N)
  launch "$rundir" "${args[@]}" "$@"
  if ! wait_line "$rundir" "$rundir/console.log" '^@@READY' 120; then
    cat "$rundir/console.log" "$rundir/qemu.log" >&2
    kill -KILL "$(qemu_pid "$rundir")" 2>/dev/null || true
    die "the machine did not boot"
  fi
  local ms_file=$img/boot-ms
  [ "$state" = state ] || ms_file=$img/$state-boot-ms
  echo "$(( ($(date +%s%N) - t0) / 1000000 ))" >"$ms_file"
  monitor "$rundir" "migrate_set_parameter max-bandwidth 100G"
  monitor "$rundir" "migrate \"exec:cat >$img/$state.part\""
  monitor_until "$rundir" "info migrate" 'Migration status: (completed|failed)' 3000 0.05 || true
  grep -q 'Migration status: completed' "$rundir/monitor.log" ||
    { cat "$rundir/monitor.log" >&2; kill -KILL "$(qemu_pid "$rundir")"
      die "saving the machine failed"; }
  monitor "$rundir" quit
  wait_gone "$rundir" 10
  mv "$img/$state.part" "$img/$state"
  rm -rf "$rundir"
}

# Prints the saved state of IMG's counted machine for -icount shift=SHIFT (IMG/state-icountSHIFT),
# booting and saving it first when there is none: a restore must count instructions as the
# saved machine did, so each shift has a machine of its own. Holds the cache's lock meanwhile.
counted_state() {
  local img=$1 shift_=$2 state=state-icount$2
  if [ ! -f "$img/$state" ]; then
    exec 8>"$cache/lock"
    flock 8
    [ -f "$img/$state" ] || save_machine "$img" "$state" -icount "shift=$shift_"
    exec 8>&-
  fi
  echo "$img/$state"
}

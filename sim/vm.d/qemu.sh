# shellcheck shell=bash
# sim/vm: the life cycle of a machine's qemu in its RUNDIR: the command line, the start with
# the serial console and the monitor on pipes, waits, the monitor's commands, the end.
# Needs: die, cmdline, memory (the settings checked below).
: "${cmdline:?}" "${memory:?}"

# Prints qemu's arguments, one a line, common to the saved machine and its restores: both must
# have the same devices. IMG: the image folder; DISK: disk file; SHARE: share file; LOG: a
# blklogwrites log file or empty.
# -M virt with virtio-blk rather than vexpress-a9 with its SD card: the SD card model has no
# write cache and never passes a FLUSH to the block layer, so a log of its writes has no flush
# to replay up to, and a missing flush could not be told from a present one. virtio-blk with
# write-cache=on announces a volatile cache, and the kernel flushes it.
qemu_args() {
  local img=$1 disk=$2 share=$3 log=$4
  printf '%s\n' -M virt -cpu cortex-a15 -smp 1 -m "$memory" -nodefaults -no-user-config \
    -display none -nic none -no-reboot \
    -kernel "$img/vmlinuz" -initrd "$img/initramfs.cpio.gz" -append "$cmdline"
  if [ -n "$log" ]; then
    printf '%s\n' -blockdev "driver=file,node-name=disk0,filename=$disk,cache.direct=off" \
      -blockdev "driver=file,node-name=log0,filename=$log" \
      -blockdev "driver=blklogwrites,node-name=disk,file=disk0,log=log0,log-sector-size=512"
  else
    printf '%s\n' -blockdev "driver=file,node-name=disk,filename=$disk"
  fi
  # -M virt probes its virtio transports in the reverse order of the devices: the share disk
  # comes first so that the device's disk is /dev/vda.
  printf '%s\n' -blockdev "driver=file,node-name=share,filename=$share,read-only=on" \
    -device virtio-blk-device,drive=share,serial=fwkit-share \
    -device virtio-blk-device,drive=disk,serial=fwkit-disk,write-cache=on
}

# Starts qemu for RUNDIR in the background; the rest of qemu_args' arguments follow.
launch() {
  local rundir=$1; shift
  rm -f "$rundir"/con.in "$rundir"/con.out "$rundir"/mon.in "$rundir"/mon.out
  mkfifo "$rundir/con.in" "$rundir/con.out" "$rundir/mon.in" "$rundir/mon.out"
  : >"$rundir/console.log"
  : >"$rundir/monitor.log"
  # None of them keeps the cache's lock (descriptor 8) open.
  (exec cat "$rundir/con.out" >>"$rundir/console.log") </dev/null 8>&- &
  echo $! >"$rundir/readers"
  (exec cat "$rundir/mon.out" >>"$rundir/monitor.log") </dev/null 8>&- &
  echo $! >>"$rundir/readers"
  setsid qemu-system-arm "$@" -serial "pipe:$rundir/con" -monitor "pipe:$rundir/mon" \
    -pidfile "$rundir/qemu.pid" </dev/null >"$rundir/qemu.log" 2>&1 8>&- &
  echo $! >"$rundir/qemu.pid.launch"
  local i
  for ((i = 0; i < 200; i++)); do
    [ -s "$rundir/qemu.pid" ] && return 0
    kill -0 "$(cat "$rundir/qemu.pid.launch")" 2>/dev/null || break
    sleep 0.02
  done
  cat "$rundir/qemu.log" >&2
  die "qemu did not start"
}

# Prints the pid of RUNDIR's qemu; status 0 while it runs (alive).
qemu_pid() { cat "$1/qemu.pid.launch" 2>/dev/null; }
alive() { local pid; pid=$(qemu_pid "$1") && [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; }

# Waits until FILE has a line matching REGEX, for at most SECONDS, while RUNDIR's qemu runs.
wait_line() {
  local rundir=$1 file=$2 regex=$3 seconds=$4 i
  for ((i = 0; i < seconds * 50; i++)); do
    grep -Eq -- "$regex" "$file" 2>/dev/null && return 0
    alive "$rundir" || return 1
    sleep 0.02
  done
  return 1
}

# Sends the monitor command CMD to RUNDIR's qemu.
monitor() {
  exec 4<>"$1/mon.in"
  printf '%s\n' "$2" >&4
  exec 4>&-
}

# Sends CMD to the monitor every 10 ms (DELAY) until its log has a line matching REGEX, at
# most TRIES times, or qemu has gone; status 0 if the line came.
monitor_until() {
  local rundir=$1 cmd=$2 regex=$3 tries=$4 delay=${5:-0.01} i
  for ((i = 0; i < tries; i++)); do
    monitor "$rundir" "$cmd"
    sleep "$delay"
    grep -Eq "$regex" "$rundir/monitor.log" && return 0
    alive "$rundir" || return 1
  done
  return 1
}

# Waits at most SECONDS for RUNDIR's qemu to end; kills it then.
wait_gone() {
  local rundir=$1 seconds=$2 i pid
  pid=$(qemu_pid "$rundir")
  for ((i = 0; i < seconds * 50; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.02
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# After qemu has gone: waits until the readers have copied the last of the console into
# console.log (they end at the end of their pipes), and removes the pipes.
finish() {
  local rundir=$1 pid i
  if [ -f "$rundir/readers" ]; then
    while read -r pid; do
      for ((i = 0; i < 250; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.02
      done
    done <"$rundir/readers"
  fi
  rm -f "$rundir"/con.in "$rundir"/con.out "$rundir"/mon.in "$rundir"/mon.out
}


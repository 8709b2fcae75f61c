# shellcheck shell=bash
# sim/vm: the host's half of the control channel on the serial console; the device's half is
# sim/guest/fwkit-control, which describes the lines. Needs: alive, qemu_pid (qemu.sh).

# Copies the output of command ID from the console stream on stdin to stdout, as it arrives,
# and returns the command's status; 255 when the stream ends first. The device ends the output
# with a newline of its own before the end marker: that newline is not the command's.
filter_output() {
  local id=$1 line prev="" have=0
  while IFS= read -r line; do
    [ "$line" = "@@BEGIN $id" ] && break
  done
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line == "@@END $id "* ]]; then
      [ "$have" = 1 ] && printf '%s' "$prev"
      return "${line##* }"
    fi
    [ "$have" = 1 ] && printf '%s\n' "$prev"
    prev=$line
    have=1
  done
  [ "$have" = 1 ] && printf '%s\n' "$prev"
  return 255
}

# Sends COMMAND to RUNDIR's device and prints its output; returns its status.
run_command() {
  local rundir=$1 mode=$2 timeout_s=$3 cmd=$4 id off status tail_pid fwd_pid=""
  alive "$rundir" || { echo "sim/vm: the machine in $rundir is not running" >&2; return 255; }
  id=$(date +%s%N)$RANDOM
  off=$(stat -c %s "$rundir/console.log")
  # Opened for reading and writing, the pipe never blocks the opener, even when qemu has just
  # gone and nothing reads it any more.
  exec 4<>"$rundir/con.in"
  printf '@@RUN %s %s %s\n' "$id" "$mode" "$(printf '%s' "$cmd" | base64 -w0)" >&4
  exec 4>&-
  local saved_tty=""
  if [ "$mode" = t ]; then
    if [ -t 0 ]; then saved_tty=$(stty -g); stty raw -echo; fi
    # An explicit input: a background command of a script would otherwise read /dev/null.
    exec 3<&0
    cat <&3 >"$rundir/con.in" &
    fwd_pid=$!
    exec 3<&-
  fi
  set +e
  rm -f "$rundir/out.$id"
  mkfifo "$rundir/out.$id"
  timeout --foreground "$timeout_s" tail -s 0.05 --pid="$(qemu_pid "$rundir")" \
    -c +$((off + 1)) -f "$rundir/console.log" >"$rundir/out.$id" &
  tail_pid=$!
  filter_output "$id" <"$rundir/out.$id"
  status=$?
  kill "$tail_pid" 2>/dev/null
  wait "$tail_pid" 2>/dev/null
  rm -f "$rundir/out.$id"
  set -e
  [ -n "$fwd_pid" ] && kill "$fwd_pid" 2>/dev/null
  [ -n "$saved_tty" ] && stty "$saved_tty"
  if [ "$status" = 255 ]; then
    if alive "$rundir"; then
      echo "sim/vm: no answer from the device within ${timeout_s}s" >&2
      return 124
    fi
    echo "sim/vm: the machine stopped before the command ended" >&2
  fi
  return "$status"
}

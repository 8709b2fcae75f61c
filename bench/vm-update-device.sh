#!/bin/sh
# The device side of bench/run-vm-update.sh, run by the VM device's /bin/sh (busybox) from its
# /share folder: ROUNDS rounds of the plain program, of fwsend against receive_floor (the
# receiving half alone, on the chunk topic and on all three topics), an unsigned update and a
# signed update. Prints one line per
# measurement:
#   plain WALL_S CPU_S
#   receive|receive-all|unsigned|signed WALL_S RECEIVER_CPU_S FWSEND_CPU_S BROKER_CPU_S RECEIVER_HWM_KB
set -eu
rounds=$1
share=/share
log=/tmp/updater.log

uptime_s() { cut -d' ' -f1 /proc/uptime; }
# User + system seconds of process PID so far (clock ticks of 10 ms on ARM).
cpu_s() { awk '{ sub(/^.*\) /, ""); printf "%.2f\n", ($12 + $13) / 100 }' "/proc/$1/stat"; }
# User + system seconds of the shell's waited-for children in FILE, written by the `times`
# builtin (which must run in this shell, not in a subshell of a pipe).
children_s() {
  awk 'NR == 2 {
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub(/s$/, "", p[2]); t += p[1] * 60 + p[2] }
    printf "%.2f\n", t }' "$1"
}
broker=$(pidof mosquitto)
sysready

# Starts the Updater (with the key file KEY when given), or receive_floor for "floor", and
# waits until it has connected.
start_updater() {
  : >"$log"
  if [ "${1:-}" = floor ]; then
    receive_floor >"$log" 2>&1 &
  elif [ "${1:-}" = floor-all ]; then
    receive_floor --all-topics >"$log" 2>&1 &
  elif [ -n "${1:-}" ]; then
    UPDATER_FIRMWARE_KEY_FILE=$1 Updater >"$log" 2>&1 &
  else
    Updater >"$log" 2>&1 &
  fi
  updater=$!
  i=0
  while ! grep -qE 'OnConnect|connected' "$log" && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
  grep -qE 'OnConnect|connected' "$log" || { echo "no connection"; cat "$log"; exit 1; }
  sleep 0.2  # the subscription
}

stop_updater() {
  kill -TERM "$updater"
  wait "$updater" || true
}

# One update of IMAGE, measured; KIND names the line.
update() {  # KIND IMAGE
  times >/tmp/times0
  u0=$(cpu_s "$updater") b0=$(cpu_s "$broker") t0=$(uptime_s)
  # --full: the fallback holds the image already (the plain program wrote it), and every block
  # is to be sent and written.
  fwsend --quiet --full "$2" >/tmp/fwsend.out 2>&1 || { echo "fwsend failed"; cat /tmp/fwsend.out; exit 1; }
  t1=$(uptime_s) b1=$(cpu_s "$broker") u1=$(cpu_s "$updater")
  times >/tmp/times1
  c0=$(children_s /tmp/times0) c1=$(children_s /tmp/times1)
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$updater/status")
  echo "$1 $t0 $t1 $u0 $u1 $c0 $c1 $b0 $b1 $hwm" |
    awk '{ printf "%s %.2f %.2f %.2f %.2f %s\n", $1, $3 - $2, $5 - $4, $7 - $6, $9 - $8, $10 }'
}

r=0
while [ $r -lt "$rounds" ]; do
  r=$((r + 1))
  echo "plain $(update_baseline --checks "$share/unsigned" /dev/vda2 2>/dev/null)"
  start_updater floor
  update receive "$share/unsigned"
  stop_updater
  start_updater floor-all
  update receive-all "$share/unsigned"
  stop_updater
  start_updater
  update unsigned "$share/unsigned"
  stop_updater
  start_updater "$share/key.pub"
  update signed "$share/signed"
  stop_updater
done

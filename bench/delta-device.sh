#!/bin/sh
# The device side of bench/run-delta.sh, for /bin/sh on either device (sim/device, and the VM
# device's busybox): serves the pairs' images on 127.0.0.1:8080 and runs, for each pair and
# round, an adaptive update (fwsend URL, which fetches URL.idx when the server has it) and a
# full update (fwsend --full URL) of the pair's new image, in turns going first, each from
# the device as it is after the pair's old image was installed: the old image in the fallback
# and its block 0 as the current header. With FILE_PAIRS, those pairs also get an update from
# the image file (fwsend FILE). Prints one line per update:
#   update DEVICE PAIR MODE ROUND WALL_S SERVER_BYTES BURNS FWSEND_HWM_KB BLOCKS_SENT
#          FWSEND_CPU_S UPDATER_CPU_S BROKER_CPU_S TRANSFER_S
# (SERVER_BYTES "-" without an access log, BLOCKS_SENT "-" when fwsend's --json has none;
# TRANSFER_S: fwsend's transfer_s, from its first chunk to the Updater's status),
# and "idle DEVICE FWSEND_HWM_KB": fwsend connected and its download waiting on a server that
# does not answer.
# Usage: delta-device.sh DEVICE SERVER DIR WORK ROUNDS PAIR...
#   DEVICE: the name printed (sim, vm); SERVER: nginx (access log) or busybox (httpd, no log);
#   DIR: PAIR/old, PAIR/new and maybe PAIR/new.idx; WORK: a writable folder for this run.
# Env: FILE_PAIRS (pairs updated from the file too), FULL_OPTION (fwsend's option that sends
# everything; empty when this fwsend sends everything anyway), DROP_CACHES=1 (empty the page
# cache after the old image is written: on the VM device, whose cache is its own).
set -eu
device=$1 server=$2 dir=$3 work=$4 rounds=$5
shift 5
pairs=$*
mkdir -p "$work"
log=/tmp/delta-updater.log
access=$work/access.log
die() { echo "delta-device.sh: $*" >&2; [ -f "$log" ] && tail -n 20 "$log" >&2; exit 1; }

cmdline_value() { tr ' ' '\n' </proc/cmdline | sed -n "s/^$1=//p"; }
fallback=$(cmdline_value fallback)
header=$(cmdline_value header)
{ [ -n "$fallback" ] && [ -n "$header" ]; } || die "no fallback= or header= in /proc/cmdline"

now() {
  t=$(date +%s.%N 2>/dev/null)
  case $t in *N|"") cut -d' ' -f1 /proc/uptime ;; *) echo "$t" ;; esac
}
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
# User + system seconds of process PID so far (clock ticks of 10 ms).
cpu_s() { awk '{ sub(/^.*\) /, ""); printf "%.2f\n", ($12 + $13) / 100 }' "/proc/$1/stat" 2>/dev/null; }
# Status 0 when URL is there (curl in sim/device, busybox wget on the VM device).
fetch_ok() {
  if command -v curl >/dev/null; then curl -sfI -o /dev/null "$1"; else wget -q --spider "$1"; fi
}
first=${pairs%% *}

# The server: serves DIR (URLs /PAIR/new and /PAIR/new.idx) on 127.0.0.1:8080.
start_server() {
  if [ "$server" = nginx ]; then
    mkdir -p "$work/nginx"
    user_line=""
    [ "$(id -u)" = 0 ] && user_line="user root root;"
    # Its temporary folders in WORK: the default ones are read-only in the device.
    temp_paths=""
    for t in client_body proxy fastcgi uwsgi scgi; do
      temp_paths="$temp_paths
  ${t}_temp_path $work/nginx/$t;"
    done
    cat >"$work/nginx/nginx.conf" <<EOF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
  log_format delta '\$status \$bytes_sent "\$http_range" "\$request"';
  access_log $access delta;$temp_paths
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:8080; root $dir; }
}
EOF
    : >"$access"
    nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" </dev/null >"$work/nginx/stderr.log" 2>&1 &
  else
    httpd -f -p 127.0.0.1:8080 -h "$dir" </dev/null >/dev/null 2>&1 &
  fi
  server_pid=$!
  i=0
  while ! fetch_ok "http://127.0.0.1:8080/$first/old"; do
    i=$((i + 1))
    [ $i -le 200 ] || die "the $server server did not start"
    kill -0 "$server_pid" 2>/dev/null || die "the $server server did not start"
    sleep 0.05
  done
}

start_updater() {
  sysready >/dev/null 2>&1 || true
  : >"$log"
  Updater >"$log" 2>&1 &
  updater=$!
  i=0
  while ! grep -q OnConnect "$log" && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
  grep -q OnConnect "$log" || die "the Updater did not connect"
  sleep 0.2  # its subscription
}

# The device as after PAIR's old image was installed: the old image in the fallback, its
# block 0 as the current header, nothing of the fallback in the page cache.
install_old() {
  dd if="$dir/$1/old" of="$fallback" bs=65536 conv=notrunc,fsync 2>/dev/null ||
    die "cannot write the fallback $fallback"
  dd if="$dir/$1/old" of="$header" bs=65536 count=1 conv=notrunc,fsync 2>/dev/null ||
    die "cannot write the header $header"
  sync
  if [ "${DROP_CACHES:-0}" = 1 ]; then echo 3 >/proc/sys/vm/drop_caches; fi
}

# Runs fwsend ARG... in the background and prints the last VmHWM (KiB) and CPU seconds seen
# (sampled every 20 ms: the last few ms of CPU may be missing); its status goes into
# $work/status.
run_fwsend() {
  fwsend "$@" >"$work/fwsend.json" 2>"$work/fwsend.err" &
  pid=$!
  last="0 0"
  while v=$(hwm_kb "$pid") && [ -n "$v" ] && c=$(cpu_s "$pid") && [ -n "$c" ]; do
    last="$v $c"
    sleep 0.02
  done
  if wait "$pid"; then echo 0 >"$work/status"; else echo $? >"$work/status"; fi
  echo "$last"
}

# One update of PAIR in MODE (adaptive, full, file) in ROUND, measured.
update() {
  pair=$1 mode=$2 round=$3
  install_old "$pair"
  url=http://127.0.0.1:8080/$pair/new
  case $mode in
    adaptive) set -- "$url" ;;
    full) set -- ${FULL_OPTION:+"$FULL_OPTION"} "$url" ;;
    file) set -- "$dir/$pair/new" ;;
  esac
  lines0=0
  [ -f "$access" ] && lines0=$(wc -l <"$access")
  burns0=$(grep -c 'Updater:burn offset:' "$log" || true)
  u0=$(cpu_s "$updater") b0=$(cpu_s "$broker")
  t0=$(now)
  usage=$(run_fwsend --quiet --json "$@")
  t1=$(now)
  u1=$(cpu_s "$updater") b1=$(cpu_s "$broker")
  [ "$(cat "$work/status")" = 0 ] ||
    die "fwsend $* failed ($(cat "$work/status")): $(cat "$work/fwsend.err")"
  burns=$(($(grep -c 'Updater:burn offset:' "$log" || true) - burns0))
  bytes=-
  if [ -f "$access" ]; then
    bytes=$(awk -v from="$lines0" 'NR > from { b += $2 } END { printf "%d\n", b }' "$access")
  fi
  sent=$(sed -n 's/.*"blocks_sent":\([0-9]*\).*/\1/p' "$work/fwsend.json")
  transfer=$(sed -n 's/.*"transfer_s":\([0-9.e+-]*\).*/\1/p' "$work/fwsend.json")
  echo "update $device $pair $mode $round $t0 $t1 $bytes $burns $usage ${sent:--} $u0 $u1 $b0 $b1" \
    "${transfer:--}" |
    awk '{ printf "%s %s %s %s %s %.3f %s %s %s %s %.2f %.2f %.2f %s\n", $1, $2, $3, $4, $5, $7 - $6,
                    $8, $9, $10, $12, $11, $14 - $13, $16 - $15, $17 }'
}

start_server
start_updater
broker=$(pidof mosquitto | cut -d' ' -f1)

# Idle: connected to the broker, the download waiting on a server that never answers.
if command -v socat >/dev/null; then
  socat TCP-LISTEN:8081,bind=127.0.0.1,reuseaddr SYSTEM:"sleep 10" >/dev/null 2>&1 &
else
  sleep 10 | nc -l -p 8081 >/dev/null 2>&1 &
fi
silent=$!
sleep 0.2
fwsend --quiet --stall-timeout 30 "http://127.0.0.1:8081/$first/new" >/dev/null 2>&1 &
idle=$!
sleep 1.5
echo "idle $device $(hwm_kb "$idle")"
kill -TERM "$idle" 2>/dev/null || true
wait "$idle" 2>/dev/null || true
kill "$silent" 2>/dev/null || true
wait "$silent" 2>/dev/null || true

r=1
while [ "$r" -le "$rounds" ]; do
  for pair in $pairs; do
    if [ $((r % 2)) = 1 ]; then order="adaptive full"; else order="full adaptive"; fi
    for f in ${FILE_PAIRS:-}; do [ "$f" = "$pair" ] && order="$order file"; done
    for mode in $order; do update "$pair" "$mode" "$r"; done
  done
  r=$((r + 1))
done
kill -TERM "$updater" 2>/dev/null || true
wait "$updater" 2>/dev/null || true
kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true

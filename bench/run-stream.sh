#!/usr/bin/env bash
# A full firmware update (227 blocks) through the broker of the simulated device, streamed by
# fwsend from a URL (lighttpd inside the device) against the same update from the image file,
# in the same round, and fwsend's peak RSS while it streams the URL against its idle RSS (the
# same program with the broker connected and its download waiting on a server that does not
# answer). Each round runs the file update and the URL update, taking turns going first.
# Reports medians over BENCH_ROUNDS rounds (default 3).
# Targets: URL update <= 1.1 x file update; peak RSS streaming < idle RSS + 2 MiB.
# Env: BENCH_BUILD (release build tree), BENCH_SRC (source tree), BENCH_ROUNDS.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  build=${BENCH_BUILD:?BENCH_BUILD must name the benchmark build tree}
  src=${BENCH_SRC:?BENCH_SRC must name the source tree}
  state=$(mktemp -d "${TMPDIR:-/tmp}/bench-stream.XXXXXX")
  trap 'rm -rf "$state"' EXIT
  "$src/sim/device" --build "$build" --state "$state" -- \
    bash "$src/bench/run-stream.sh" --inside "${BENCH_ROUNDS:-3}"
  exit
fi

# ---- inside the simulated device --------------------------------------------------------------
rounds=$2
work=/state/bench
www=$work/www
mkdir -p "$www"
log=/tmp/updater.log
die() { echo "run-stream.sh: $*" >&2; [ -f "$log" ] && tail -n 20 "$log" >&2; exit 1; }
now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
# Runs COMMAND... in the background and prints the last VmHWM (KiB) seen before it ended; the
# command's status is in $work/status.
peak_kib() {
  local pid last=0 v
  "$@" &
  pid=$!
  while v=$(hwm_kib "$pid") && [ -n "$v" ]; do
    last=$v
    sleep 0.02
  done
  wait "$pid" && echo 0 >"$work/status" || echo $? >"$work/status"
  echo "$last"
}

fwimage header --version 1.00.0 --counter 7 -o /dev/mmcblk0p2 >/dev/null
seq -f 'benchmark payload line %09g' 1 400000 >"$work/payload"
truncate -s 12000000 "$work/payload"
fwimage build --payload "$work/payload" --version 1.01.0 -o "$www/image" >/dev/null

http() {  # PORT: lighttpd serving $www on 127.0.0.1:PORT
  printf '%s\n' "server.document-root = \"$www\"" 'server.bind = "127.0.0.1"' \
    "server.port = $1" "server.errorlog = \"$work/lighttpd-$1.log\"" \
    'mimetype.assign = ( "" => "application/octet-stream" )' >"$work/lighttpd-$1.conf"
  lighttpd -D -f "$work/lighttpd-$1.conf" &
  local i
  for ((i = 0; i < 200; i++)); do
    (: </dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  die "lighttpd did not start"
}
http 8080
http 8081
silent=$!
kill -STOP "$silent"  # accepts connections (the kernel's backlog) and never answers

sysready
Updater >"$log" 2>&1 &
updater=$!
for ((i = 0; i < 200; i++)); do grep -q OnConnect "$log" 2>/dev/null && break; sleep 0.05; done
grep -q OnConnect "$log" || die "the Updater did not connect"

# Idle: connected to the broker, curl set up, waiting for a body that never comes.
fwsend --quiet --stall-timeout 30 http://127.0.0.1:8081/image >/dev/null 2>&1 &
idle=$!
sleep 1.5
idle_kib=$(hwm_kib "$idle")
kill -TERM "$idle"
wait "$idle" || true
kill -CONT "$silent"

: >"$work/ratio"
: >"$work/file"
: >"$work/url"
: >"$work/peak"
for ((r = 1; r <= rounds; r++)); do
  order=(file url)
  ((r % 2 == 0)) && order=(url file)
  for kind in "${order[@]}"; do
    source=$www/image
    [ "$kind" = url ] && source=http://127.0.0.1:8080/image
    t0=$(now)
    # --full: the fallback holds the image after the first update; no index is fetched.
    peak=$(peak_kib fwsend --quiet --full "$source")
    t1=$(now)
    [ "$(cat "$work/status")" = 0 ] || die "fwsend $source failed"
    awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' >>"$work/$kind"
    [ "$kind" = url ] && echo "$peak" >>"$work/peak"
  done
  # Against the file update of the same round: the machine's load drifts between rounds.
  paste -d' ' <(tail -n 1 "$work/url") <(tail -n 1 "$work/file") |
    awk '{ print $1 / $2 }' >>"$work/ratio"
done
[ "$(grep -c 'Update is ok!' "$log")" = $((rounds * 2)) ] || die "not every update ended in success"
kill -TERM "$updater"
wait "$updater" || true

awk -v f="$(median <"$work/file")" -v u="$(median <"$work/url")" -v r="$(median <"$work/ratio")" \
  -v rmin="$(sort -g "$work/ratio" | head -n 1)" -v rmax="$(sort -g "$work/ratio" | tail -n 1)" \
  -v idle="$idle_kib" -v peak="$(median <"$work/peak")" -v n="$rounds" -v m="$(uname -m)" 'BEGIN {
  printf "full update, 227 blocks of 64 KiB through the broker (%s), medians of %d rounds:\n", m, n
  printf "  fwsend FILE (update, start to exit):     %8.3f s\n", f
  printf "  fwsend URL (lighttpd in the device):     %8.3f s\n", u
  printf "  ratio URL / FILE of the same round:      %8.2fx  (rounds: %.2fx to %.2fx)\n", r, rmin, rmax
  printf "  fwsend idle RSS (VmHWM, waiting):        %8.2f MiB\n", idle / 1024
  printf "  fwsend peak RSS streaming the URL:       %8.2f MiB (+%.2f MiB)\n", peak / 1024, (peak - idle) / 1024
  print "targets:"
  printf "  URL update <= 1.1 x file update: %.2fx %s\n", r, (r <= 1.1 ? "met" : "MISSED")
  printf "  peak RSS < idle + 2 MiB: +%.2f MiB %s\n", (peak - idle) / 1024, (peak - idle < 2048 ? "met" : "MISSED")
}'

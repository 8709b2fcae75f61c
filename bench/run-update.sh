#!/usr/bin/env bash
# A full firmware update (227 blocks) through the broker of the simulated device, with fwsend,
# against its floor: the same blocks written into a partition file with one write, one fdatasync
# and one sync() per block (update_baseline), as the Updater writes them. Reports medians over BENCH_ROUNDS rounds (default 3) of
# the wall time of each, the Updater's CPU time per update, its peak RSS (VmHWM) and the median
# time from publishing a chunk to its reply. Targets: update <= 1.3 x baseline; Updater peak
# RSS <= 8 MiB.
# Env: BENCH_BUILD (release build tree), BENCH_SRC (source tree), BENCH_ROUNDS.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  build=${BENCH_BUILD:?BENCH_BUILD must name the benchmark build tree}
  src=${BENCH_SRC:?BENCH_SRC must name the source tree}
  [ -x "$build/bench/update_baseline" ] || { echo "run-update.sh: update_baseline not built" >&2; exit 1; }
  state=$(mktemp -d "${TMPDIR:-/tmp}/bench-update.XXXXXX")
  trap 'rm -rf "$state"' EXIT
  "$src/sim/device" --build "$build" --state "$state" -- \
    bash "$src/bench/run-update.sh" --inside "${BENCH_ROUNDS:-3}"
  exit
fi

# ---- inside the simulated device --------------------------------------------------------------
rounds=$2
work=/state/bench
mkdir -p "$work"
# On tmpfs: the log file would otherwise be flushed by every sync() of the writer.
log=/tmp/updater.log
die() { echo "run-update.sh: $*" >&2; [ -f "$log" ] && tail -n 20 "$log" >&2; exit 1; }
now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
cpu_seconds() {  # PID: user + system time so far
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

fwimage header --version 1.00.0 --counter 7 -o /dev/mmcblk0p2 >/dev/null
seq -f 'benchmark payload line %09g' 1 400000 >"$work/payload"
truncate -s 12000000 "$work/payload"
fwimage build --payload "$work/payload" --version 1.01.0 -o "$work/image" >/dev/null
head -c 14876672 /dev/zero | tr '\0' '\377' >/state/baseline.img

sysready
Updater >"$log" 2>&1 &
updater=$!
for ((i = 0; i < 200; i++)); do grep -q OnConnect "$log" 2>/dev/null && break; sleep 0.05; done
grep -q OnConnect "$log" || die "the Updater did not connect"

for figure in base update transfer cpu latency; do : >"$work/$figure"; done
for ((r = 1; r <= rounds; r++)); do
  $FWKIT_RUN "$FWKIT_BUILD/bench/update_baseline" "$work/image" /state/baseline.img >>"$work/base" ||
    die "baseline failed"
  cpu0=$(cpu_seconds "$updater")
  t0=$(now)
  fwsend --quiet --stats "$work/image" >"$work/stats" 2>"$work/fwsend.err" ||
    die "fwsend failed: $(cat "$work/fwsend.err")"
  t1=$(now)
  cpu1=$(cpu_seconds "$updater")
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' >>"$work/update"
  awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { print b - a }' >>"$work/cpu"
  sed -n 's/.*median=\([0-9.]*\).*/\1/p' "$work/stats" >>"$work/latency"
  sed -n 's/^transfer (s): //p' "$work/stats" >>"$work/transfer"
done
[ "$(grep -c 'Update is ok!' "$log")" = "$rounds" ] || die "not every update ended in success"
hwm_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$updater/status")
kill -TERM "$updater"
wait "$updater" || true

base=$(median <"$work/base")
update=$(median <"$work/update")
cpu=$(median <"$work/cpu")
latency=$(median <"$work/latency")
transfer=$(median <"$work/transfer")
echo "full update, 227 blocks of 64 KiB through the broker ($(uname -m)${FWKIT_RUN:+, under qemu-arm}), medians of $rounds rounds:"
awk -v u="$update" -v t="$transfer" -v b="$base" -v c="$cpu" -v l="$latency" -v h="$hwm_kib" 'BEGIN {
  printf "  update (fwsend run, start to exit):      %8.3f s\n", u
  printf "    of which first chunk to \"Success\":    %8.3f s\n", t
  printf "  baseline (227 x write+fdatasync+sync()): %8.3f s\n", b
  printf "  ratio update / baseline:                 %8.2fx\n", u / b
  printf "  Updater CPU time per update:             %8.3f s\n", c
  printf "  median publish-to-reply time per chunk:  %8.2f ms\n", l
  printf "  Updater peak RSS (VmHWM):                %8.2f MiB\n", h / 1024
  print "targets:"
  printf "  update <= 1.3 x baseline: %.2fx %s\n", u / b, (u / b <= 1.3 ? "met" : "MISSED")
  printf "  Updater peak RSS <= 8 MiB: %.2f MiB %s\n", h / 1024, (h / 1024 <= 8 ? "met" : "MISSED")
}'

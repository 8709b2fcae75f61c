#!/usr/bin/env bash
# A full firmware update (227 blocks) through the broker of the simulated device, with fwsend,
# against its floor: the same blocks written into a partition file with one write, one
# fdatasync and one sync() per block (update_baseline), as the Updater writes them. Each round
# runs the baseline, then fwsend with one chunk in flight (--window 1) and with its default
# window of two. Reports medians over BENCH_ROUNDS rounds (default 3) of the wall time of each,
# the Updater's CPU time per update, its peak RSS (VmHWM), the median time from publishing a
# chunk to its reply and the median time per chunk in the stream (between two replies). The
# ratio is the median over the rounds of each update against the baseline of its own round.
# Targets: update (default window) <= 1.5 x baseline; Updater peak RSS <= 8 MiB.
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
# shellcheck source=/dev/null
. "$FWKIT_BUILD/device-layout.sh"
head -c "$LAYOUT_FALLBACK_SIZE" /dev/zero | tr '\0' '\377' >/state/baseline.img

sysready
Updater >"$log" 2>&1 &
updater=$!
for ((i = 0; i < 200; i++)); do grep -q OnConnect "$log" 2>/dev/null && break; sleep 0.05; done
grep -q OnConnect "$log" || die "the Updater did not connect"

windows=(1 2)
: >"$work/base"
for w in "${windows[@]}"; do
  for figure in update transfer cpu latency interval ratio; do : >"$work/$figure.$w"; done
done
# The median of a summary object KEY of fwsend's --json output in FILE.
json_median() {  # FILE KEY
  sed -n 's/.*"'"$2"'":{[^}]*"median":\([0-9.e+-]*\).*/\1/p' "$1"
}
for ((r = 1; r <= rounds; r++)); do
  base_r=$($FWKIT_RUN "$FWKIT_BUILD/bench/update_baseline" "$work/image" /state/baseline.img) ||
    die "baseline failed"
  echo "$base_r" >>"$work/base"
  # The windows take turns going first, so that neither always follows the baseline's flushes.
  order=("${windows[@]}")
  ((r % 2 == 0)) && order=("${windows[1]}" "${windows[0]}")
  for w in "${order[@]}"; do
    cpu0=$(cpu_seconds "$updater")
    t0=$(now)
    # --full: from the second update on, the fallback holds the image already.
    fwsend --quiet --full --stats --json --window "$w" "$work/image" >"$work/stats" \
      2>"$work/fwsend.err" ||
      die "fwsend failed: $(cat "$work/fwsend.err")"
    t1=$(now)
    cpu1=$(cpu_seconds "$updater")
    awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' >>"$work/update.$w"
    # Against the baseline of the same round: the machine's load drifts between rounds.
    awk -v a="$t0" -v b="$t1" -v base="$base_r" 'BEGIN { print (b - a) / base }' >>"$work/ratio.$w"
    awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { print b - a }' >>"$work/cpu.$w"
    json_median "$work/stats" reply_latency_ms >>"$work/latency.$w"
    json_median "$work/stats" chunk_interval_ms >>"$work/interval.$w"
    sed -n 's/.*"transfer_s":\([0-9.e+-]*\).*/\1/p' "$work/stats" >>"$work/transfer.$w"
  done
done
[ "$(grep -c 'Update is ok!' "$log")" = $((rounds * ${#windows[@]})) ] ||
  die "not every update ended in success"
hwm_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$updater/status")
kill -TERM "$updater"
wait "$updater" || true

base=$(median <"$work/base")
echo "full update, 227 blocks of 64 KiB through the broker ($(uname -m)${FWKIT_RUN:+, under qemu-arm}), medians of $rounds rounds:"
printf '  baseline (227 x write+fdatasync+sync()): %8.3f s\n' "$base"
for w in "${windows[@]}"; do
  awk -v w="$w" -v u="$(median <"$work/update.$w")" -v t="$(median <"$work/transfer.$w")" \
    -v r="$(median <"$work/ratio.$w")" -v rmin="$(sort -g "$work/ratio.$w" | head -n 1)" \
    -v rmax="$(sort -g "$work/ratio.$w" | tail -n 1)" -v c="$(median <"$work/cpu.$w")" \
    -v l="$(median <"$work/latency.$w")" -v i="$(median <"$work/interval.$w")" 'BEGIN {
    printf "  fwsend --window %d:\n", w
    printf "    update (fwsend run, start to exit):    %8.3f s\n", u
    printf "    ratio to the same round'"'"'s baseline:   %8.2fx  (rounds: %.2fx to %.2fx)\n", r, rmin, rmax
    printf "    of which first chunk to \"Success\":  %8.3f s\n", t
    printf "    median time per chunk (reply to reply):%8.2f ms\n", i
    printf "    median publish-to-reply time:          %8.2f ms\n", l
    printf "    Updater CPU time per update:           %8.3f s\n", c
  }'
done
awk -v r="$(median <"$work/ratio.2")" -v h="$hwm_kib" 'BEGIN {
  printf "  Updater peak RSS (VmHWM):                %8.2f MiB\n", h / 1024
  print "targets:"
  printf "  update (default window) <= 1.5 x baseline: %.2fx %s\n", r, (r <= 1.5 ? "met" : "MISSED")
  printf "  Updater peak RSS <= 8 MiB: %.2f MiB %s\n", h / 1024, (h / 1024 <= 8 ? "met" : "MISSED")
}'

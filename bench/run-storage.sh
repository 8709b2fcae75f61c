#!/usr/bin/env bash
# Record store benchmark: StoreToFileStorage's and ReadFromFileStorage's code path against the
# hand-written durable write of two copies, and against reading both copies and checking both
# CRC-32 values of each by hand, per record size, on a disk folder and on tmpfs. Prints the
# medians and the ratios record store / hand-written, and whether the targets are met.
# Env: BENCH_BUILD (release build tree with the benchmarks), KEEPSAKE_BENCH_DISK_DIR (parent of
# the disk folder, default /var/tmp), BENCH_REPETITIONS (default 5).
set -euo pipefail
: "${BENCH_BUILD:?BENCH_BUILD must name the benchmark build tree}"
source "$(dirname "$0")/lib.sh"

# "Store/disk/4096" -> median real time in microseconds.
medians=$(bench_medians "$BENCH_BUILD/bench/storage_bench" us)
median() { bench_figure "$medians" "$1" || exit 1; }

status=0
printf '%-6s %8s  %12s %12s %6s  %12s %12s %6s\n' folder size "Store us" "by hand us" ratio \
  "Load us" "by hand us" ratio
for folder in disk tmpfs; do
  for size in 64 4096 1048576 4194288; do
    s=$(median "Store/$folder/$size"); sb=$(median "StoreBaseline/$folder/$size")
    r=$(median "Load/$folder/$size"); rb=$(median "LoadBaseline/$folder/$size")
    if [ -z "$s" ] || [ -z "$sb" ] || [ -z "$r" ] || [ -z "$rb" ]; then
      echo "run-storage.sh: no figures for $folder/$size" >&2; status=1; continue
    fi
    awk -v f="$folder" -v n="$size" -v s="$s" -v sb="$sb" -v r="$r" -v rb="$rb" 'BEGIN {
      printf "%-6s %8d  %12.1f %12.1f %5.2fx  %12.1f %12.1f %5.2fx\n", f, n, s, sb, s / sb, r, rb, r / rb }'
  done
done
echo "targets at 4096 and 4194288 bytes: Store within 1.0x of temp file + fdatasync + rename +"
echo "folder fsync per copy; Load within 1.5x of reading both copies and checking their CRCs"
for folder in disk tmpfs; do
  for size in 4096 4194288; do
    awk -v f="$folder" -v n="$size" -v s="$(median "Store/$folder/$size")" \
        -v sb="$(median "StoreBaseline/$folder/$size")" -v r="$(median "Load/$folder/$size")" \
        -v rb="$(median "LoadBaseline/$folder/$size")" 'BEGIN {
      if (sb > 0 && rb > 0)
        printf "  %-6s %8d: Store %.2fx %s, Load %.2fx %s\n", f, n, s / sb,
          (s / sb <= 1.0 ? "met" : "MISSED"), r / rb, (r / rb <= 1.5 ? "met" : "MISSED") }'
  done
done
exit $status

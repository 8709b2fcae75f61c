#!/usr/bin/env bash
# Checksum benchmarks.
# 1. Host throughput (Google Benchmark, medians of BENCH_REPETITIONS runs, default 5): our
#    crc32 against zlib's crc32 and a byte-at-a-time loop on 64 KiB and on 14,876,672 bytes, our
#    CRC-64 against a byte-at-a-time loop on 14,876,672 bytes. Targets: crc32 >= 0.75 x zlib,
#    CRC-64 >= 3.5 x byte-at-a-time.
# 2. armhf instructions per byte, counted exactly under qemu-arm (one instruction per
#    translation block, every block execution logged) on a fixed 64 KiB input, minus a run on
#    0 bytes. zlib is Debian's armhf build. Target: our crc32 <= zlib's crc32.
# Env: BENCH_BUILD (release build tree with the benchmarks), BENCH_SRC (source tree),
# BENCH_REPETITIONS. The armhf driver is cross-built in its own tree, $BENCH_BUILD-crc-armhf.
set -euo pipefail
: "${BENCH_BUILD:?BENCH_BUILD must name the benchmark build tree}"
: "${BENCH_SRC:?BENCH_SRC must name the source tree}"
source "$(dirname "$0")/lib.sh"
# "Crc32/ours/65536" -> median bytes per second.
medians=$(bench_medians "$BENCH_BUILD/bench/crc_bench" bytes_per_second)
rate() { bench_figure "$medians" "$1" || exit 1; }

echo "host ($(uname -m)), MB/s (10^6 bytes), medians of ${BENCH_REPETITIONS:-5} runs:"
printf '  %-8s %10s %10s %10s %10s  %12s %14s\n' checksum bytes ours zlib bytewise ours/zlib \
  ours/bytewise
for size in 65536 14876672; do
  awk -v n="$size" -v o="$(rate Crc32/ours/$size)" -v z="$(rate Crc32/zlib/$size)" \
      -v b="$(rate Crc32/bytewise/$size)" 'BEGIN {
    printf "  %-8s %10d %10.0f %10.0f %10.0f  %11.2fx %13.2fx\n", "crc32", n, o / 1e6, z / 1e6,
      b / 1e6, o / z, o / b }'
done
awk -v o="$(rate Crc64/ours/14876672)" -v b="$(rate Crc64/bytewise/14876672)" 'BEGIN {
  printf "  %-8s %10d %10.0f %10s %10.0f  %12s %13.2fx\n", "crc64", 14876672, o / 1e6, "-",
    b / 1e6, "-", o / b }'
echo "targets:"
for size in 65536 14876672; do
  awk -v n="$size" -v o="$(rate Crc32/ours/$size)" -v z="$(rate Crc32/zlib/$size)" 'BEGIN {
    printf "  crc32 at %8d bytes >= 0.75x zlib: %.2fx %s\n", n, o / z, (o / z >= 0.75 ? "met" : "MISSED") }'
done
awk -v o="$(rate Crc64/ours/14876672)" -v b="$(rate Crc64/bytewise/14876672)" 'BEGIN {
  printf "  crc64 at 14876672 bytes >= 3.5x bytewise: %.2fx %s\n", o / b, (o / b >= 3.5 ? "met" : "MISSED") }'

# --- armhf instruction counts ---
echo
bench_armhf_setup crc armhf-crc-count
declare -A per_byte result
for algo in crc32 zlib crc32-bytewise crc64 crc64-bytewise; do
  full=$(bench_count "$algo" 65536); result[$algo]=$(cat "$BENCH_OUTPUT")
  empty=$(bench_count "$algo" 0)
  per_byte[$algo]=$(awk -v f="$full" -v e="$empty" 'BEGIN { printf "%.3f", (f - e) / 65536 }')
done
if ! { [ "${result[crc32]}" = "${result[zlib]}" ] &&
  [ "${result[crc32]}" = "${result[crc32-bytewise]}" ] &&
  [ "${result[crc64]}" = "${result[crc64-bytewise]}" ]; }; then
  echo "run-crc.sh: armhf checksums disagree: ${result[*]}" >&2
  exit 1
fi

echo "armhf ($(arm-linux-gnueabihf-g++ -dumpversion), Release, qemu-arm $BENCH_ONE_INSN -d nochain,exec)," \
  "instructions per byte over 65,536 bytes:"
printf '  %-16s %8s\n' checksum instr/B
for algo in crc32 zlib crc32-bytewise crc64 crc64-bytewise; do
  printf '  %-16s %8s\n' "$algo" "${per_byte[$algo]}"
done
awk -v o="${per_byte[crc32]}" -v z="${per_byte[zlib]}" -v b="${per_byte[crc32-bytewise]}" \
    -v o64="${per_byte[crc64]}" -v b64="${per_byte[crc64-bytewise]}" 'BEGIN {
  printf "  ratios: crc32 ours/zlib %.2f, crc32 bytewise/ours %.2f, crc64 bytewise/ours %.2f\n",
    o / z, b / o, b64 / o64
  printf "target: crc32 instructions/byte <= zlib: %.3f vs %.3f %s\n", o, z, (o <= z ? "met" : "MISSED") }'

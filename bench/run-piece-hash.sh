#!/usr/bin/env bash
# Piece hashing for adaptive updates, on the host (Google Benchmark, medians of
# BENCH_REPETITIONS runs, default 5): the 4 KiB piece hashes (16-byte SHA-256 prefixes) of a
# whole partition, against a CRC-64 pass and a memcpy pass over the same bytes in memory, and
# read from a file (pread in 64 KiB units, as fwsend reads the fallback) against a read-only
# pass of that file. Printed as ratios; no target (the figure that counts is the update's time
# on the VM device, in scripts/bench delta).
# Env: BENCH_BUILD (release build tree with the benchmarks), BENCH_REPETITIONS.
set -euo pipefail
: "${BENCH_BUILD:?BENCH_BUILD must name the benchmark build tree}"
source "$(dirname "$0")/lib.sh"
medians=$(bench_medians "$BENCH_BUILD/bench/piece_hash_bench" bytes_per_second)
rate() { bench_figure "$medians" "$1" || exit 1; }

echo "host ($(uname -m)), one partition of 14876672 bytes, MB/s (10^6 bytes), medians of" \
  "${BENCH_REPETITIONS:-5} runs:"
for name in HashMemory Crc64Memory CopyMemory HashFile ReadFile; do
  awk -v n="$name" -v r="$(rate "$name")" 'BEGIN { printf "  %-12s %10.0f\n", n, r / 1e6 }'
done
awk -v h="$(rate HashMemory)" -v c="$(rate Crc64Memory)" -v m="$(rate CopyMemory)" \
    -v hf="$(rate HashFile)" -v rf="$(rate ReadFile)" 'BEGIN {
  printf "ratios (time of the piece hashes against the pass):\n"
  printf "  piece hashes / CRC-64 pass:    %6.2fx\n", c / h
  printf "  piece hashes / memcpy pass:    %6.2fx\n", m / h
  printf "  file hashed / file read:       %6.2fx\n", rf / hf
  printf "  partition hashed in:           %6.1f ms\n", 14876672 / hf * 1000 }'

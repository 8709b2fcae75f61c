#!/usr/bin/env bash
# What a firmware signature check costs, beside the CRC-64 check that every update already has.
# 1. Host (Google Benchmark, medians of BENCH_REPETITIONS runs, default 5): on a whole fallback
#    partition (14,876,672 bytes) in memory the CRC-64, the signed digest (SHA-256) and one
#    Ed25519 verification; on a partition file the Updater's verifyPartition (CRC-64 only)
#    against verifySignedPartition (CRC-64, then the signature).
# 2. armhf instructions, counted exactly under qemu-arm (one instruction per translation block,
#    every block execution logged; OpenSSL's own armhf libcrypto): per byte of the digest and
#    of the CRC-64 over a fixed 64 KiB input, and per Ed25519 verification, each minus the same
#    run doing none of it. libcrypto picks its code by the CPU's features; the digest is counted
#    with the features that qemu's CPU offers (the ARMv8 SHA-256 instructions), with
#    OPENSSL_armcap=1 (NEON only, as on a Cortex-A7 or A9) and with OPENSSL_armcap=0 (plain ARM
#    code).
# Env: BENCH_BUILD (release build tree with the benchmarks), BENCH_SRC (source tree),
# BENCH_REPETITIONS. The armhf driver is cross-built in its own tree, $BENCH_BUILD-signature-armhf.
set -euo pipefail
: "${BENCH_BUILD:?BENCH_BUILD must name the benchmark build tree}"
: "${BENCH_SRC:?BENCH_SRC must name the source tree}"
source "$(dirname "$0")/lib.sh"
reps=${BENCH_REPETITIONS:-5}

# "DigestPartition" -> median real time in ms.
medians=$(bench_medians "$BENCH_BUILD/bench/signature_bench" ms)
ms() { bench_figure "$medians" "$1" || exit 1; }
crc=$(ms Crc64Partition) digest=$(ms DigestPartition) verify=$(ms Ed25519Verify)
plain=$(ms UpdaterVerifyPartition) signed=$(ms UpdaterVerifySignedPartition)
echo "host ($(uname -m)), one fallback partition of 14,876,672 bytes, medians of $reps runs:"
awk -v c="$crc" -v d="$digest" -v v="$verify" -v p="$plain" -v s="$signed" 'BEGIN {
  printf "  %-44s %9.2f ms  %7.0f MB/s\n", "CRC-64 (in memory)", c, 14876672 / c / 1e3
  printf "  %-44s %9.2f ms  %7.0f MB/s  %5.2fx the CRC-64\n", "signed digest, SHA-256 (in memory)", d,
    14876672 / d / 1e3, d / c
  printf "  %-44s %9.3f ms\n", "Ed25519 verification", v
  printf "  %-44s %9.2f ms\n", "Updater verifyPartition (file, CRC-64)", p
  printf "  %-44s %9.2f ms  %5.2fx verifyPartition\n",
    "Updater verifySignedPartition (file, both)", s, s / p
}'

# --- armhf instruction counts ---
echo
bench_armhf_setup signature armhf-signature-count
count() { bench_count "$@"; }  # STEP N -> executed guest instructions of the whole process
per_byte() {  # STEP -> instructions per byte over 65,536 bytes
  local full empty
  full=$(count "$1" 65536) empty=$(count "$1" 0)
  awk -v f="$full" -v e="$empty" 'BEGIN { printf "%.3f", (f - e) / 65536 }'
}
crc_b=$(per_byte crc64)
digest_b=$(per_byte digest)
digest_neon_b=$(OPENSSL_armcap=1 per_byte digest)
digest_plain_b=$(OPENSSL_armcap=0 per_byte digest)
full=$(count verify 1) empty=$(count verify 0)
verify_i=$((full - empty))
full=$(OPENSSL_armcap=0 count verify 1) empty=$(OPENSSL_armcap=0 count verify 0)
verify_plain_i=$((full - empty))

echo "armhf ($(arm-linux-gnueabihf-g++ -dumpversion), Release, OpenSSL" \
  "$(dpkg-query -W -f='${Version}' libssl3:armhf 2>/dev/null || echo '?'), qemu-arm $BENCH_ONE_INSN" \
  "-d nochain,exec), instructions:"
awk -v c="$crc_b" -v d="$digest_b" -v dn="$digest_neon_b" -v dp="$digest_plain_b" -v v="$verify_i" \
    -v vp="$verify_plain_i" 'BEGIN {
  n = 14876672
  printf "  %-40s %10s %14s %12s\n", "step", "per byte", "per partition", "vs CRC-64"
  printf "  %-40s %10.3f %14.0f %12s\n", "CRC-64", c, c * n, "1.00x"
  printf "  %-40s %10.3f %14.0f %11.2fx\n", "signed digest (qemu CPU features)", d, d * n, d / c
  printf "  %-40s %10.3f %14.0f %11.2fx\n", "signed digest (OPENSSL_armcap=1, NEON)", dn, dn * n,
    dn / c
  printf "  %-40s %10.3f %14.0f %11.2fx\n", "signed digest (OPENSSL_armcap=0)", dp, dp * n, dp / c
  printf "  %-40s %10s %14d %11.4fx\n", "Ed25519 verification (qemu CPU)", "-", v, v / (c * n)
  printf "  %-40s %10s %14d %11.4fx\n", "Ed25519 verification (OPENSSL_armcap=0)", "-", vp,
    vp / (c * n)
  printf "  signature check per partition byte: %.3f (qemu CPU), %.3f (NEON), %.3f (armcap=0)," \
    " beside %.3f for the CRC-64\n", d + v / n, dn + vp / n, dp + vp / n, c
}'

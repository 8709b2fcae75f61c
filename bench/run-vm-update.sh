#!/usr/bin/env bash
# A full firmware update on the VM device (sim/vm: Debian's armhf kernel under
# qemu-system-arm, one emulated core, the fallback partition on virtio-blk), against a plain
# program that does only the work an update must do (update_baseline --checks: per block the
# reply's CRC-32, open, seek, write, fdatasync, close and sync(); then one CRC-64 pass over the
# partition read back), and against receive_floor (the receiving half alone: the chunks from
# the broker and their replies, nothing written). Each round runs the plain program, fwsend
# against receive_floor, an update of an unsigned image and one of a signed image (the Updater
# with a firmware key), each through the broker with fwsend. Prints medians over BENCH_ROUNDS
# rounds (default 3) and the ratios of each round against its own plain program: update wall
# time, and the CPU of the Updater, fwsend and the broker (/proc), plus the Updater's peak
# RSS; and the Updater's CPU against the floor, the plain program's plus receive_floor's.
# Targets: Updater CPU <= 1.4 x the plain program's CPU; update wall time <= 2.2 x the plain
# program's; signed update wall time <= 1.25 x the unsigned one's.
# The machine counts instructions (sim/vm start --icount), so CPU times are guest instruction
# counts at a fixed rate and do not move with the host's load.
# Env: BENCH_BUILD (host release build tree with fwimage), BENCH_SRC (source tree),
# BENCH_ROUNDS, BENCH_ARMHF_BUILD (armhf build tree with the benchmarks; default: the
# bench-armhf preset's, configured and built here).
set -euo pipefail
src=${BENCH_SRC:?BENCH_SRC must name the source tree}
build=${BENCH_BUILD:?BENCH_BUILD must name the benchmark build tree}
rounds=${BENCH_ROUNDS:-3}
armhf=${BENCH_ARMHF_BUILD:-}
if [ -z "$armhf" ]; then
  (cd "$src" && cmake --preset bench-armhf >/dev/null &&
    cmake --build --preset bench-armhf -j "$(nproc)" >/dev/null)
  armhf=$src/build/bench-armhf
fi
[ -x "$armhf/bench/update_baseline" ] || { echo "run-vm-update.sh: no update_baseline in $armhf" >&2; exit 1; }
fwimage=$build/tools/fwimage/fwimage
vm=$src/sim/vm

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-vm-update.XXXXXX")
trap '"$vm" kill "$work/run" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
img=$("$vm" prepare --build "$armhf")
mkdir -p "$work/share"
seq -f 'benchmark payload line %09g' 1 400000 >"$work/payload"
truncate -s 12000000 "$work/payload"
"$fwimage" keygen -o "$work/key" >/dev/null
cp "$work/key.pub" "$work/share/key.pub"
"$fwimage" build --payload "$work/payload" --version 1.01.0 -o "$work/share/unsigned" >/dev/null
"$fwimage" build --payload "$work/payload" --version 1.01.0 --sign "$work/key" \
  -o "$work/share/signed" >/dev/null
cp "$src/bench/vm-update-device.sh" "$work/share/"
"$vm" disk --image "$img" "$work/disk"
# The current header (update counter 7) at the start of the header partition.
# shellcheck source=/dev/null
. "$img/device-layout.sh"
"$fwimage" header --version 1.00.0 --counter 7 -o "$work/header" >/dev/null
dd if="$work/header" of="$work/disk" bs="$LAYOUT_SECTOR" seek="$LAYOUT_HEADER_START" conv=notrunc \
  status=none

# Guest instructions, not host seconds: with -icount every instruction takes the same guest
# time, so the CPU figures below do not move with the host's load (BENCH_VM_ICOUNT=SHIFT).
"$vm" start --image "$img" --disk "$work/disk" --share "$work/share" --no-mount \
  --icount "${BENCH_VM_ICOUNT:-3}" "$work/run"
"$vm" exec "$work/run" --timeout 1800 -- "sh /share/vm-update-device.sh $rounds" >"$work/out" ||
  { cat "$work/out" >&2; echo "run-vm-update.sh: the device run failed" >&2; exit 1; }
"$vm" stop "$work/run"

awk -v rounds="$rounds" '
  function median(a, n,    i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function col(arr, k, n,    i, t) { for (i = 1; i <= n; i++) t[i] = arr[k, i]; return median(t, n) }
  $1 == "plain" { n++; pw[n] = $2; pc[n] = $3 }
  $1 == "receive" { fl[n] = $3; fh[n] = $6 }
  $1 == "receive-all" { fa[n] = $3 }
  $1 == "unsigned" || $1 == "signed" {
    k = $1; m[k]++; i = m[k]
    w[k, i] = $2; u[k, i] = $3; f[k, i] = $4; b[k, i] = $5; if ($6 > hwm) hwm = $6
    rw[k, i] = $2 / pw[n]; ru[k, i] = $3 / pc[n]; rf[k, i] = $4 / pc[n]; rb[k, i] = $5 / pc[n]
    rl[k, i] = $3 / (pc[n] + fl[n])
    if (k == "signed") rs[i] = $2 / w["unsigned", i]
  }
  END {
    printf "full update on the VM device (armhf, one emulated core), medians of %d rounds:\n", rounds
    printf "  plain program: wall %.2f s, CPU %.2f s\n", median(pw, n), median(pc, n)
    printf "  receive_floor (chunks in, replies out, nothing written): CPU %.2f s, peak RSS %.2f MiB\n",
      median(fl, n), median(fh, n) / 1024
    printf "  receive_floor --all-topics (its own replies and status come back, as to the Updater): CPU %.2f s\n", median(fa, n)
    for (kk = 1; kk <= 2; kk++) {
      k = kk == 1 ? "unsigned" : "signed"
      printf "  %s update: wall %.2f s (%.2fx plain)\n", k, col(w, k, m[k]), col(rw, k, m[k])
      printf "    CPU: Updater %.2f s (%.2fx plain, %.2fx plain + receive_floor), fwsend %.2f s (%.2fx), broker %.2f s (%.2fx)\n",
        col(u, k, m[k]), col(ru, k, m[k]), col(rl, k, m[k]), col(f, k, m[k]), col(rf, k, m[k]),
        col(b, k, m[k]), col(rb, k, m[k])
    }
    s = median(rs, m["signed"])
    printf "  signed against unsigned wall time: %.2fx\n", s
    printf "  Updater peak RSS (VmHWM): %.2f MiB\n", hwm / 1024
    print "targets:"
    cu = col(ru, "unsigned", m["unsigned"]); cs = col(ru, "signed", m["signed"])
    wu = col(rw, "unsigned", m["unsigned"]); ws = col(rw, "signed", m["signed"])
    printf "  Updater CPU <= 1.4x plain: unsigned %.2fx %s, signed %.2fx %s\n", cu, cu <= 1.4 ? "met" : "MISSED", cs, cs <= 1.4 ? "met" : "MISSED"
    printf "  update wall <= 2.2x plain: unsigned %.2fx %s, signed %.2fx %s\n", wu, wu <= 2.2 ? "met" : "MISSED", ws, ws <= 2.2 ? "met" : "MISSED"
    printf "  signed <= 1.25x unsigned: %.2fx %s\n", s, s <= 1.25 ? "met" : "MISSED"
  }' "$work/out"

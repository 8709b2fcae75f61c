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
# Every round runs twice: on the usual machine for the wall times, and on the counted machine
# (sim/vm start --icount 0, a saved machine of its own) for the CPU figures, guest instruction
# counts at a fixed rate that do not move with the host's load; the Updater's CPU as the usual
# machine charges it (host time) is shown beside them.
# Env: BENCH_BUILD (host release build tree with fwimage), BENCH_SRC (source tree),
# BENCH_ROUNDS, BENCH_VM_ICOUNT (the counted machine's shift, default 0), BENCH_ARMHF_BUILD
# (armhf build tree with the benchmarks; default: the bench-armhf preset's, configured and
# built here).
set -euo pipefail
src=${BENCH_SRC:?BENCH_SRC must name the source tree}
build=${BENCH_BUILD:?BENCH_BUILD must name the benchmark build tree}
rounds=${BENCH_ROUNDS:-3}
shift=${BENCH_VM_ICOUNT:-0}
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

# The rounds on two machines: the usual one for the wall times, as the device runs them; the
# counted one (sim/vm start --icount, a saved machine of its own) for the CPU figures: with
# -icount every guest instruction takes the same guest time, so a process's CPU time is its
# instruction count (2^SHIFT ns each, BENCH_VM_ICOUNT=SHIFT, default 0), which the host's load
# cannot move, where the usual machine charges a process the host time its instructions took.
for machine in wall count; do
  icount=()
  [ "$machine" = count ] && icount=(--icount "$shift")
  "$vm" start --image "$img" --disk "$work/disk" --share "$work/share" --no-mount \
    "${icount[@]}" "$work/run"
  "$vm" exec "$work/run" --timeout 1800 -- "sh /share/vm-update-device.sh $rounds" \
    >"$work/out.$machine" ||
    { cat "$work/out.$machine" >&2; echo "run-vm-update.sh: the device run failed" >&2; exit 1; }
  "$vm" stop "$work/run"
  sed "s/^/$machine /" "$work/out.$machine" >>"$work/out"
done

awk -v rounds="$rounds" -v shift_="$shift" '
  function median(a, n,    i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  # The median of figure ARR of machine S and kind K over its N rounds.
  function col(arr, s, k, n,    i, t) { for (i = 1; i <= n; i++) t[i] = arr[s, k, i]; return median(t, n) }
  # Each line: MACHINE (wall or count), then the device script'"'"'s line.
  { s = $1; $1 = ""; $0 = substr($0, 2) }
  $1 == "plain" { n[s]++; pw[s, "plain", n[s]] = $2; pc[s, "plain", n[s]] = $3 }
  $1 == "receive" { fl[s, "floor", n[s]] = $3; fh[s, "floor", n[s]] = $6 }
  $1 == "receive-all" { fa[s, "floor", n[s]] = $3 }
  $1 == "unsigned" || $1 == "signed" {
    k = $1; m[s, k]++; i = m[s, k]; j = n[s]
    w[s, k, i] = $2; u[s, k, i] = $3; f[s, k, i] = $4; b[s, k, i] = $5; if (s == "wall" && $6 > hwm) hwm = $6
    rw[s, k, i] = $2 / pw[s, "plain", j]; ru[s, k, i] = $3 / pc[s, "plain", j]
    rf[s, k, i] = $4 / pc[s, "plain", j]; rb[s, k, i] = $5 / pc[s, "plain", j]
    rl[s, k, i] = $3 / (pc[s, "plain", j] + fl[s, "floor", j])
    if (k == "signed") rs[s, "signed", i] = $2 / w[s, "unsigned", i]
  }
  END {
    giga = 2 ^ shift_  # guest seconds per 10^9 instructions
    printf "full update on the VM device (armhf, one emulated core), medians of %d rounds; wall time on\n", rounds
    printf "the machine as it runs, CPU on the counted machine (-icount shift=%d: 1 s of CPU = %.3g G guest\n", shift_, 1 / giga
    print "instructions, whatever the host'"'"'s load):"
    printf "  plain program: wall %.2f s, CPU %.2f s (%.2f G instructions)\n",
      col(pw, "wall", "plain", n["wall"]), col(pc, "count", "plain", n["count"]), col(pc, "count", "plain", n["count"]) / giga
    printf "  receive_floor (chunks in, replies out, nothing written): CPU %.2f s, peak RSS %.2f MiB\n",
      col(fl, "count", "floor", n["count"]), col(fh, "wall", "floor", n["wall"]) / 1024
    printf "  receive_floor --all-topics (its own replies and status come back, as to the Updater): CPU %.2f s\n",
      col(fa, "count", "floor", n["count"])
    for (kk = 1; kk <= 2; kk++) {
      k = kk == 1 ? "unsigned" : "signed"
      mw = m["wall", k]; mc = m["count", k]
      printf "  %s update: wall %.2f s (%.2fx plain)\n", k, col(w, "wall", k, mw), col(rw, "wall", k, mw)
      printf "    CPU: Updater %.2f s (%.2fx plain, %.2fx plain + receive_floor), fwsend %.2f s (%.2fx), broker %.2f s (%.2fx)\n",
        col(u, "count", k, mc), col(ru, "count", k, mc), col(rl, "count", k, mc), col(f, "count", k, mc),
        col(rf, "count", k, mc), col(b, "count", k, mc), col(rb, "count", k, mc)
      printf "    CPU as the usual machine charges it (host time): Updater %.2f s (%.2fx plain)\n",
        col(u, "wall", k, mw), col(ru, "wall", k, mw)
    }
    sw = col(rs, "wall", "signed", m["wall", "signed"])
    printf "  signed against unsigned wall time: %.2fx\n", sw
    printf "  Updater peak RSS (VmHWM): %.2f MiB\n", hwm / 1024
    print "targets:"
    cu = col(ru, "count", "unsigned", m["count", "unsigned"]); cs = col(ru, "count", "signed", m["count", "signed"])
    wu = col(rw, "wall", "unsigned", m["wall", "unsigned"]); ws = col(rw, "wall", "signed", m["wall", "signed"])
    printf "  Updater CPU <= 1.4x plain: unsigned %.2fx %s, signed %.2fx %s\n", cu, cu <= 1.4 ? "met" : "MISSED", cs, cs <= 1.4 ? "met" : "MISSED"
    printf "  update wall <= 2.2x plain: unsigned %.2fx %s, signed %.2fx %s\n", wu, wu <= 2.2 ? "met" : "MISSED", ws, ws <= 2.2 ? "met" : "MISSED"
    printf "  signed <= 1.25x unsigned: %.2fx %s\n", sw, sw <= 1.25 ? "met" : "MISSED"
  }' "$work/out"

#!/usr/bin/env bash
# Adaptive updates, each beside a full update (fwsend --full) of the same image in the same
# round, from a server on the device's loopback, on the simulated device (nginx, whose access
# log counts the bytes sent, index included) and on the VM device (busybox httpd). Each pair
# is an old image (1.04.0, the installed firmware: in the fallback, its block 0 the current
# header) and a new one made from the same 12 MB payload: 1 % and 10 % of the payload's 4 KiB
# pieces changed at random, 10 % changed in one run, the payload shifted by 4 KiB, an
# unrelated payload, and the old image again. The 1 % pair is also sent from its file.
# Per pair: the server's bytes against the image's size, the blocks written (the Updater's
# "burn offset" lines, the stamp included) against 227 and against the blocks that differ,
# the update's time against the full update's of the same round; fwsend's peak RSS against
# its idle figure (connected, its download waiting on a server that does not answer).
# Medians over BENCH_ROUNDS rounds (default 3); adaptive and full take turns going first.
# Targets: 1 %: server bytes <= 3 % of the image, blocks written <= those that differ + the
# stamp, time on the VM device <= 0.3x full; the same image: blocks written <= block 0 + the
# stamp, server bytes <= 2 % of the image; unrelated: bytes and time <= 1.03x full; the 1 %
# file: blocks written <= those that differ + the stamp; fwsend peak RSS <= idle + 2 MiB.
# Until fwsend plans its updates (no index, no --full), every run is a full one; the figures
# then show that.
# Env: BENCH_BUILD (host release build tree), BENCH_SRC (source tree), BENCH_ROUNDS,
# BENCH_ARMHF_BUILD (armhf build tree for the VM device; default: the bench-armhf preset's,
# configured and built here), BENCH_DELTA_VM=0 (skip the VM device).
set -euo pipefail
src=${BENCH_SRC:?BENCH_SRC must name the source tree}
build=${BENCH_BUILD:?BENCH_BUILD must name the benchmark build tree}
rounds=${BENCH_ROUNDS:-3}
vm_on=${BENCH_DELTA_VM:-1}
fwimage=$build/tools/fwimage/fwimage
fwsend=$build/tools/fwsend/fwsend
vm=$src/sim/vm
die() { echo "run-delta.sh: $*" >&2; exit 1; }
{ [ -x "$fwimage" ] && [ -x "$fwsend" ]; } || die "no fwimage or fwsend in $build"
command -v openssl >/dev/null || die "openssl is missing: run scripts/setup"

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-delta.XXXXXX")
trap '"$vm" kill "$work/run" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
pairs_dir=$work/state/delta
mkdir -p "$pairs_dir"

# ---- the image pairs ---------------------------------------------------------------------------
payload_size=12000000
piece=4096
pieces=$((payload_size / piece))
# SIZE pseudo-random bytes of stream SEED (the same bytes in every run).
random_bytes() {
  head -c "$2" < <(openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$1")" -iv 0 \
    </dev/zero 2>/dev/null)
}
# COUNT distinct piece numbers below $pieces, at random from SEED.
random_pieces() {
  awk -v n="$pieces" -v k="$1" -v seed="$2" 'BEGIN {
    srand(seed)
    while (c < k) { p = int(rand() * n); if (!(p in s)) { s[p] = 1; c++; print p } } }'
}
# Writes payload FILE: the old payload with the pieces on stdin replaced from stream SEED.
replace_pieces() {
  local file=$1 seed=$2 j=0 p
  cp "$work/payload" "$file"
  random_bytes "$seed" $((pieces * piece / 5)) >"$work/replacement"
  while read -r p; do
    dd if="$work/replacement" of="$file" bs="$piece" skip="$j" seek="$p" count=1 conv=notrunc \
      status=none
    j=$((j + 1))
  done
}

random_bytes 1 "$payload_size" >"$work/payload"
random_pieces $((pieces / 100)) 11 | replace_pieces "$work/p.pieces1" 2
random_pieces $((pieces / 10)) 12 | replace_pieces "$work/p.pieces10" 3
run_start=$(awk -v n="$pieces" 'BEGIN { srand(13); print int(rand() * (n - n / 10)) }')
seq "$run_start" $((run_start + pieces / 10 - 1)) | replace_pieces "$work/p.run10" 4
{ random_bytes 5 "$piece"; head -c $((payload_size - piece)) "$work/payload"; } >"$work/p.shift4k"
random_bytes 6 "$payload_size" >"$work/p.unrelated"

pairs=(pieces1 pieces10 run10 shift4k unrelated same)
declare -A what=(
  [pieces1]="1 % of the pieces changed at random"
  [pieces10]="10 % of the pieces changed at random"
  [run10]="10 % of the pieces changed in one run"
  [shift4k]="the payload shifted by 4 KiB"
  [unrelated]="an unrelated image"
  [same]="the same image again")
indexed=0
"$fwimage" index --help >/dev/null 2>&1 && indexed=1
full_option=""
# The whole help first: grep -q would leave fwsend writing into a closed pipe.
send_help=$("$fwsend" --help 2>/dev/null || true)
[[ $send_help == *--full* ]] && full_option=--full
"$fwimage" build --payload "$work/payload" --version 1.04.0 --counter 7 -o "$work/old" >/dev/null
# The 64 KiB blocks of FILE, one hash a line.
block_hashes() { split -b 65536 --filter='sha256sum | cut -c1-64' "$1"; }
block_hashes "$work/old" >"$work/old.blocks"
: >"$work/results"
for p in "${pairs[@]}"; do
  mkdir -p "$pairs_dir/$p"
  cp "$work/old" "$pairs_dir/$p/old"
  if [ "$p" = same ]; then
    cp "$work/old" "$pairs_dir/$p/new"
  else
    "$fwimage" build --payload "$work/p.$p" --version 1.05.0 -o "$pairs_dir/$p/new" >/dev/null
  fi
  [ "$indexed" = 0 ] || "$fwimage" index "$pairs_dir/$p/new" >/dev/null
  # Block 0 is always sent and written: it counts as differing.
  block_hashes "$pairs_dir/$p/new" >"$work/new.blocks"
  differ=$(paste -d' ' "$work/old.blocks" "$work/new.blocks" |
           awk 'NR == 1 || $1 != $2 { n++ } END { print n }')
  echo "pair $p $differ $(stat -c %s "$pairs_dir/$p/new") ${what[$p]}" >>"$work/results"
done

# ---- the simulated device ----------------------------------------------------------------------
"$src/sim/device" --build "$build" --state "$work/state" -- \
  env FILE_PAIRS=pieces1 FULL_OPTION="$full_option" \
  sh "$src/bench/delta-device.sh" sim nginx /state/delta /state/work "$rounds" "${pairs[@]}" \
  >>"$work/results" || die "the run on the simulated device failed"

# ---- the VM device: one machine per pair, its images in /share (the device's RAM) ------------
if [ "$vm_on" != 0 ]; then
  armhf=${BENCH_ARMHF_BUILD:-}
  if [ -z "$armhf" ]; then
    (cd "$src" && cmake --preset bench-armhf >/dev/null &&
      cmake --build --preset bench-armhf -j "$(nproc)" >/dev/null)
    armhf=$src/build/bench-armhf
  fi
  img=$("$vm" prepare --build "$armhf")
  "$vm" disk --image "$img" "$work/disk"
  for p in "${pairs[@]}"; do
    rm -rf "$work/share"
    mkdir -p "$work/share"
    mv "$pairs_dir/$p" "$work/share/$p"
    cp "$src/bench/delta-device.sh" "$work/share/"
    "$vm" start --image "$img" --disk "$work/disk" --share "$work/share" --no-mount "$work/run"
    "$vm" exec "$work/run" --timeout 1800 -- \
      "DROP_CACHES=1 FULL_OPTION=$full_option sh /share/delta-device.sh vm busybox /share" \
      "/tmp/delta $rounds $p" >"$work/vm.out" ||
      { cat "$work/vm.out" >&2; die "the run on the VM device failed"; }
    "$vm" stop "$work/run"
    grep -E '^(update|idle) ' "$work/vm.out" >>"$work/results"
    mv "$work/share/$p" "$pairs_dir/$p"
  done
fi

awk -v rounds="$rounds" -v indexed="$indexed" -v full_option="$full_option" '
  function median(a, n,    i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  # The median of figure F (wall, bytes, burns) of DEVICE, PAIR, MODE over its rounds.
  function fig(f, d, p, m,    i, t, n) {
    n = count[d, p, m]
    if (n == 0) return -1
    for (i = 1; i <= n; i++) t[i] = val[f, d, p, m, i]
    return median(t, n)
  }
  # The median over the rounds of the adaptive time against the full time of its round.
  function tratio(d, p,    r, t, n) {
    n = 0
    for (r = 1; r <= rounds; r++)
      if ((d, p, "adaptive", r) in wallr && (d, p, "full", r) in wallr && wallr[d, p, "full", r] > 0)
        t[++n] = wallr[d, p, "adaptive", r] / wallr[d, p, "full", r]
    return n ? median(t, n) : -1
  }
  # Where the time of the update on DEVICE of PAIR in MODE went (medians): before the first chunk
  # (the start, the plan: index, device reads, hashes, downloads) and from it to the status
  # (transfer_s of fwsend), and the CPU of fwsend, the Updater and the broker.
  function profile(d, p, m,    x, w) {
    w = fig("wall", d, p, m)
    if ((d, p, m) in hasxfer) {
      x = fig("xfer", d, p, m)
      printf "%s %.2f s before the first chunk, %.2f s from it to the status", m, w - x, x
    } else printf "%s %.2f s", m, w
    printf "; CPU fwsend %.2f s, Updater %.2f s, broker %.2f s", fig("fcpu", d, p, m), fig("ucpu", d, p, m),
      fig("bcpu", d, p, m)
  }
  function verdict(ok) { return ok ? "met" : "MISSED" }
  function mib(kb) { return kb / 1024 }
  $1 == "pair" {
    np++; order[np] = $2; differ[$2] = $3; size[$2] = $4
    d = $0; sub(/^pair [^ ]+ [^ ]+ [^ ]+ /, "", d); desc[$2] = d
  }
  $1 == "idle" { idle[$2] = $3 }
  $1 == "update" {
    d = $2; p = $3; m = $4; r = $5; i = ++count[d, p, m]
    val["wall", d, p, m, i] = $6; val["bytes", d, p, m, i] = $7; val["burns", d, p, m, i] = $8
    if ($10 != "-") { val["sent", d, p, m, i] = $10; hassent[d, p, m] = 1 }
    val["fcpu", d, p, m, i] = $11; val["ucpu", d, p, m, i] = $12; val["bcpu", d, p, m, i] = $13
    if ($14 != "-") { val["xfer", d, p, m, i] = $14; hasxfer[d, p, m] = 1 }
    wallr[d, p, m, r] = $6
    if ($9 > peak[d, m]) peak[d, m] = $9
    devices[d] = 1
  }
  END {
    name["sim"] = "simulated"; name["vm"] = "VM"
    printf "adaptive updates against a full update of the same image (%s), medians of %d rounds;\n",
      full_option == "" ? "fwsend has no --full: every run sends everything" : "fwsend " full_option, rounds
    printf "index: %s; images of %d bytes (227 blocks); server bytes from the access log\n",
      indexed ? "fwimage index beside each new image" : "none (fwimage has no index command)", size[order[1]]
    print "(index included), blocks written from the Updater'"'"'s \"burn offset\" lines (the stamp included):"
    for (k = 1; k <= np; k++) {
      p = order[k]
      printf "  %s (%d of 227 blocks differ, block 0 counted):\n", desc[p], differ[p]
      ba = fig("bytes", "sim", p, "adaptive"); bf = fig("bytes", "sim", p, "full")
      printf "    server sent: %d B (%.2f %% of the image) against %d B full (%.3fx)\n",
        ba, 100 * ba / size[p], bf, (bf > 0 ? ba / bf : 0)
      printf "    blocks written: %d against %d full", fig("burns", "sim", p, "adaptive"), fig("burns", "sim", p, "full")
      if (("sim", p, "adaptive") in hassent) printf " (fwsend: %d blocks sent)", fig("sent", "sim", p, "adaptive")
      printf "\n"
      printf "    time on the simulated device: %.3f s against %.3f s full (%.2fx)\n",
        fig("wall", "sim", p, "adaptive"), fig("wall", "sim", p, "full"), tratio("sim", p)
      if ("vm" in devices)
        printf "    time on the VM device: %.3f s against %.3f s full (%.2fx); blocks written %d\n",
          fig("wall", "vm", p, "adaptive"), fig("wall", "vm", p, "full"), tratio("vm", p),
          fig("burns", "vm", p, "adaptive")
      for (di = 1; di <= 2; di++) {
        d = di == 1 ? "sim" : "vm"; if (!((d, p, "adaptive") in count)) continue
        printf "    where the time went on the %s device: ", name[d]; profile(d, p, "adaptive")
        printf ";\n      "; profile(d, p, "full"); printf "\n"
      }
      if (count["sim", p, "file"])
        printf "    from the image file: %d blocks written, %.3f s\n",
          fig("burns", "sim", p, "file"), fig("wall", "sim", p, "file")
    }
    for (di = 1; di <= 2; di++) {
      d = di == 1 ? "sim" : "vm"; if (!(d in devices)) continue
      printf "  fwsend peak RSS (VmHWM) on the %s device: idle %.2f MiB; at most %.2f MiB adaptive (+%.2f MiB), %.2f MiB full",
        name[d], mib(idle[d]), mib(peak[d, "adaptive"]), mib(peak[d, "adaptive"] - idle[d]), mib(peak[d, "full"])
      if ((d, "file") in peak) printf ", %.2f MiB from the file (mapped)", mib(peak[d, "file"])
      printf "\n"
    }
    print "targets:"
    p = "pieces1"
    v = 100 * fig("bytes", "sim", p, "adaptive") / size[p]
    printf "  1 %%: server sends <= 3 %% of the image: %.2f %% %s\n", v, verdict(v <= 3)
    v = fig("burns", "sim", p, "adaptive")
    printf "  1 %%: blocks written <= %d differing + the stamp: %d %s\n", differ[p], v, verdict(v <= differ[p] + 1)
    if ("vm" in devices) {
      v = tratio("vm", p)
      printf "  1 %%: time on the VM device <= 0.3x full: %.2fx %s\n", v, verdict(v <= 0.3)
    } else print "  1 %: time on the VM device <= 0.3x full: not measured (BENCH_DELTA_VM=0)"
    p = "same"
    v = fig("burns", "sim", p, "adaptive")
    printf "  the same image: blocks written <= block 0 + the stamp: %d %s\n", v, verdict(v <= 2)
    v = 100 * fig("bytes", "sim", p, "adaptive") / size[p]
    printf "  the same image: server sends <= 2 %% of the image: %.2f %% %s\n", v, verdict(v <= 2)
    p = "unrelated"
    v = fig("bytes", "sim", p, "adaptive") / fig("bytes", "sim", p, "full")
    printf "  unrelated: bytes <= 1.03x full: %.3fx %s\n", v, verdict(v <= 1.03)
    v = tratio("sim", p)
    printf "  unrelated: time <= 1.03x full: simulated device %.2fx %s", v, verdict(v <= 1.03)
    if ("vm" in devices) { v = tratio("vm", p); printf ", VM device %.2fx %s", v, verdict(v <= 1.03) }
    printf "\n"
    p = "pieces1"
    v = fig("burns", "sim", p, "file")
    printf "  1 %% file: blocks written <= %d differing + the stamp: %d %s\n", differ[p], v, verdict(v <= differ[p] + 1)
    for (di = 1; di <= 2; di++) {
      d = di == 1 ? "sim" : "vm"; if (!(d in devices)) continue
      v = mib(peak[d, "adaptive"] - idle[d])
      printf "  fwsend peak RSS <= idle + 2 MiB, adaptive from the server (%s device): +%.2f MiB %s\n",
        name[d], v, verdict(v <= 2)
    }
  }' "$work/results"

#!/usr/bin/env bash
# The keepsake tool as a person looking after a device would use it, on the simulated device's
# /storage0 and /storage1: put, get, info, check and clear, usage errors, and a copy damaged by
# hand that check reports and the next get repairs.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  build=${FWKIT_BUILD:?FWKIT_BUILD must name the build tree}
  src=${FWKIT_SRC:-$(cd "$(dirname "$0")/../.." && pwd)}
  exec "$src/sim/device" --build "$build" --no-broker -- bash "$src/sim/tests/keepsake_cli.test.sh" --inside
fi

keepsake --help >/dev/null || { echo "keepsake does not run in this build" >&2; exit 1; }

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# expect STATUS COMMAND...: runs COMMAND, keeps its output in $out and $err.
expect() {
  local want=$1; shift
  local status=0
  "$@" >/tmp/out 2>/tmp/err || status=$?
  out=$(cat /tmp/out); err=$(cat /tmp/err)
  [ "$status" = "$want" ] || fail "'$*' exited $status, expected $want; stderr: $err"
}
contains() {  # TEXT PATTERN WHAT
  grep -Eq -- "$2" <<<"$1" || fail "$3: no '$2' in: $1"
}
flip_byte() {  # FILE OFFSET
  local byte
  byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf '%b' "$(printf '\\0%03o' $(( byte ^ 0x5A )))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# Help and usage errors.
expect 0 keepsake --help
contains "$out" "put NAME VERSION" "help"
contains "$out" "check NAME" "help"
expect 2 keepsake
contains "$err" "missing command" "no command"
expect 2 keepsake frobnicate x
expect 2 keepsake put greeting
expect 2 keepsake get greeting notanumber
contains "$err" "invalid version" "bad version"
expect 2 keepsake get greeting 4294967296
for name in ../escape . .. a/b "" "$(printf 'n%.0s' $(seq 250))"; do
  expect 2 keepsake put "$name" 1 /dev/null
  contains "$err" "unsafe record name" "name '$name'"
done
leftovers=(/storage0/* /storage0/.[!.]* /storage1/* /storage1/.[!.]*)
for f in "${leftovers[@]}"; do
  [ ! -e "$f" ] || fail "a refused name created a file: $(ls -A /storage0 /storage1)"
done

# Store, read back, describe.
printf 'hello' | keepsake put greeting 3 2>/tmp/err || fail "put from standard input"
expect 0 keepsake get greeting 3
[ "$out" = hello ] || fail "get printed '$out'"
expect 1 keepsake get greeting 4
contains "$err" "holds version 3" "wrong version"
expect 0 keepsake info greeting
contains "$out" "copy: +1 \(/storage0/greeting\)" "info copy"
contains "$out" "size: +5 bytes" "info size"
contains "$out" "version: +3" "info version"
expect 0 keepsake check greeting
contains "$out" "both copies sound and equal" "check of a good record"
cmp -s /storage0/greeting /storage1/greeting || fail "copies differ after put"
[ "$(stat -c %s /storage0/greeting)" = 21 ] || fail "copy file is not 16 + 5 bytes"

# A data byte of the second copy damaged by hand: check reports it, get repairs it.
flip_byte /storage1/greeting 18
expect 1 keepsake check greeting
contains "$out" "copy 2 is not sound" "check of a damaged copy"
contains "$(sed -n '/^copy 2/,$p' <<<"$out")" "data sound: +no" "damaged copy's data"
expect 0 keepsake get greeting 3 -o /tmp/greeting.out
[ "$(cat /tmp/greeting.out)" = hello ] || fail "get -o wrote '$(cat /tmp/greeting.out)'"
expect 0 keepsake check greeting
cmp -s /storage0/greeting /storage1/greeting || fail "second copy not repaired"

# The first copy's header damaged: info falls back to the second copy, get repairs the first.
flip_byte /storage0/greeting 2
expect 1 keepsake check greeting
contains "$(sed -n '/^copy 1/,/^copy 2/p' <<<"$out")" "header sound: +no" "damaged header"
expect 0 keepsake info greeting
contains "$out" "copy: +2" "info after a damaged first header"
expect 0 keepsake get greeting 3
[ "$out" = hello ] || fail "get after a damaged first header printed '$out'"
expect 0 keepsake check greeting

# Records from files, up to the largest; one byte more is refused and changes nothing.
head -c 4194288 /dev/urandom >/tmp/big
expect 0 keepsake put big 1 /tmp/big
expect 0 keepsake get big 1 -o /tmp/big.out
cmp -s /tmp/big /tmp/big.out || fail "largest record did not read back"
head -c 1 /dev/zero >>/tmp/big
expect 1 keepsake put big 2 /tmp/big
contains "$err" "too large" "oversized put"
expect 0 keepsake info big
contains "$out" "version: +1" "oversized put left the record"
expect 1 keepsake put big 1 /tmp/does-not-exist
contains "$err" "cannot open" "missing input file"

# Clear, and names never stored.
expect 0 keepsake clear greeting
expect 0 keepsake info greeting
contains "$out" "size: +0 bytes" "cleared size"
contains "$out" "version: +0" "cleared version"
expect 0 keepsake get greeting 0
[ -z "$out" ] || fail "cleared record is not empty"
expect 1 keepsake check nothing-here
contains "$out" "present: +no" "check of a missing record"
contains "$out" "no copy file exists" "check of a missing record"
[ ! -e /storage0/nothing-here ] || fail "check created a copy file"
expect 1 keepsake get nothing-here 0
contains "$err" "neither copy holds a record" "get of a missing record"

if [ "$failures" -ne 0 ]; then
  echo "keepsake tool: $failures check(s) failed" >&2
  exit 1
fi
echo "keepsake tool: all checks passed"

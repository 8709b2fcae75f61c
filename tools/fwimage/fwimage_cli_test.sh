#!/usr/bin/env bash
# The fwimage command line: build, header and info round trips, exit codes and messages.
# Usage: fwimage_cli_test.sh PATH_TO_FWIMAGE   (env FWIMAGE_RUN: emulator prefix, may be empty)
set -uo pipefail
bin=$1
# shellcheck disable=SC2206
run=(${FWIMAGE_RUN:-} "$bin")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# expect STATUS DESCRIPTION -- ARGS...: runs fwimage, keeps stdout/stderr in $out/$err.
expect() {
  local want=$1 what=$2; shift 3
  # A time limit, so that a command that never ends fails instead of hanging the test.
  timeout 120 "${run[@]}" "$@" >"$work/out" 2>"$work/err"
  local got=$?
  out=$(cat "$work/out"); err=$(cat "$work/err")
  [ "$got" = "$want" ] || fail "$what: exit $got, expected $want (stderr: $err)"
}
contains() { grep -qF -- "$2" <<<"$1" || fail "expected '$2' in: $1"; }

head -c 300000 /dev/urandom >"$work/payload"

expect 0 "build" -- build --payload "$work/payload" --version 1.5.12 --counter 3 -o "$work/img"
[ "$(stat -c %s "$work/img")" = 14876672 ] || fail "image size $(stat -c %s "$work/img")"
expect 0 "info of a fresh image" -- info "$work/img"
contains "$out" "magic:          0xA694F08E (ok)"
contains "$out" "version:        1.05.12"
contains "$out" "length1:        327680 (ok)"
contains "$out" "update counter: 3"
contains "$out" "crc64:          match"
cmp -s -n 300000 <(tail -c +49 "$work/img") "$work/payload" || fail "payload not at offset 48"

# The counter and the reserved word are outside the checksum; any other byte is not.
printf '\x09' | dd of="$work/img" bs=1 seek=40 conv=notrunc status=none
expect 0 "info after stamping the counter" -- info "$work/img"
contains "$out" "update counter: 9"
printf '\x00' | dd of="$work/img" bs=1 seek=5000000 conv=notrunc status=none
expect 1 "info after changing a byte" -- info "$work/img"
contains "$out" "crc64:          MISMATCH"

expect 0 "header block" -- header --version 2.123.0 --counter 7 -o "$work/hdr"
[ "$(stat -c %s "$work/hdr")" = 65536 ] || fail "header block size"
expect 0 "info of a header block" -- info "$work/hdr"
contains "$out" "version:        2.123.0"
contains "$out" "update counter: 7"
contains "$out" "crc64:          n/a"

head -c 14876672 /dev/zero | tr '\0' '\377' >"$work/erased"
expect 1 "info of an erased partition" -- info "$work/erased"
contains "$out" "bad, expected 0xA694F08E"
contains "$out" "version:        none (erased: all 48 header bytes are 0xFF)"
expect 1 "info --json of an erased partition" -- info --json "$work/erased"
contains "$out" '"magic_ok":false,"version":null,"length1":4294967295,'
contains "$out" '"header_valid":false,"erased":true,'
expect 0 "info --json of an image" -- info --json "$work/hdr"
contains "$out" '"erased":false,'

# What cannot be an image is refused at once, never read without end or waited on.
mkfifo "$work/fifo"
for special in /dev/zero "$work/fifo" "$work"; do
  expect 1 "info of $special" -- info "$special"
  contains "$err" "not an image: give an image file, a partition (block device) or a header block"
  expect 1 "sign of $special" -- sign --key "$work/nokey" "$special"
done
rm "$work/fifo"

# What the Updater would refuse is refused, unless --force.
expect 1 "build with a length the Updater refuses" -- build --payload "$work/payload" \
  --version 1.0.0 --length2 65535 -o "$work/bad"
contains "$err" "length2 65535 is outside 65536..134217728"
contains "$err" "--force"
[ ! -e "$work/bad" ] || fail "refused image written"
expect 0 "build --force with a length the Updater refuses" -- build --payload "$work/payload" \
  --version 1.0.0 --length2 65535 --force -o "$work/bad"
contains "$err" "warning: length2 65535"
expect 1 "info of a rejected header" -- info "$work/bad"
contains "$out" "length2:        65535 (out of range 65536..134217728)"

# A payload that does not fit leaves an existing output as it was.
cp "$work/hdr" "$work/keep"
head -c 14872529 /dev/zero >"$work/big"
expect 1 "payload too large" -- build --payload "$work/big" --version 1.0.0 -o "$work/keep"
contains "$err" "at most 14872528"
cmp -s "$work/hdr" "$work/keep" || fail "failed build changed its output"
head -c 14872528 /dev/zero >"$work/big"
expect 0 "largest payload" -- build --payload "$work/big" --version 1.0.0 -o "$work/keep"
expect 0 "info of the largest payload" -- info "$work/keep"
contains "$out" "length1:        14876672 (ok)"
for f in "$work"/*.tmp.*; do
  [ ! -e "$f" ] || fail "temporary files left behind: $f"
done

expect 1 "missing payload" -- build --payload "$work/nope" --version 1.0.0 -o "$work/x"
contains "$err" "cannot open payload"
expect 1 "info of a missing file" -- info "$work/nope"
expect 1 "info of a tiny file" -- info "$work/payload-small" 2>/dev/null
head -c 10 /dev/zero >"$work/tiny"
expect 1 "info of a 10-byte file" -- info "$work/tiny"
contains "$err" "too short"
[ ! -e "$work/x" ] || fail "output created on failure"

# One JSON object with stable keys.
expect 0 "build for json" -- build --payload "$work/payload" --version 1.5.12 --counter 3 -o "$work/img"
expect 0 "info --json" -- info --json "$work/img"
contains "$out" '{"schema_version":2,"result":"success","exit_status":0,"error":null,"image":"'"$work/img"'","size":14876672,"magic":"0xA694F08E","magic_ok":true,"version":"1.05.12","length1":327680,"length1_ok":true,'
contains "$out" '"update_counter":3,'
contains "$out" '"crc64":"match","header_valid":true,'
contains "$out" '"ok":true,"kind":"image","index_format":null,"piece_size":null,"piece_count":null,"hash_size":null}'
expect 1 "info --json of a rejected header" -- info "$work/bad" --json
contains "$out" '"length2":65535,"length2_ok":false,'
contains "$out" '"header_valid":false,'
contains "$out" '"ok":false,"kind":"image","index_format":null,"piece_size":null,"piece_count":null,"hash_size":null}'
contains "$out" '{"schema_version":2,"result":"refused","exit_status":1,"error":"a length is out of range'
expect 0 "info --json of a header block" -- info --json "$work/hdr"
contains "$out" '"computed_crc64":null,"crc64":null,"header_valid":true,"erased":false,"signature":null,'

# Keys and signatures: keygen, build --sign, sign, info --key.
expect 0 "keygen" -- keygen -o "$work/key"
[ "$(stat -c %a "$work/key")" = 600 ] || fail "private key mode $(stat -c %a "$work/key")"
head -n 1 "$work/key" | grep -qx -- '-----BEGIN PRIVATE KEY-----' || fail "private key not PEM"
head -n 1 "$work/key.pub" | grep -qx -- '-----BEGIN PUBLIC KEY-----' || fail "public key not PEM"
id=$(sed -n 's/^key id: *//p' <<<"$out")
[ ${#id} = 16 ] || fail "key id '$id'"
grep -qF -- "$(sed -n 2p "$work/key")" <<<"$out$err" && fail "keygen printed the private key"
cp "$work/key" "$work/key.before"
expect 1 "keygen over an existing key" -- keygen -o "$work/key"
contains "$err" "never replaces a key"
cmp -s "$work/key" "$work/key.before" || fail "keygen replaced a key"
expect 0 "a second key" -- keygen -o "$work/other"
# Nor is an existing public key, or a link where it would go; nothing is written then.
echo "a public key of another pair" >"$work/taken.pub"
expect 1 "keygen over an existing KEY.pub" -- keygen -o "$work/taken"
contains "$err" "'$work/taken.pub' exists; keygen never replaces a key"
[ ! -e "$work/taken" ] || fail "keygen wrote a private key beside an existing KEY.pub"
[ "$(cat "$work/taken.pub")" = "a public key of another pair" ] || fail "keygen replaced KEY.pub"
ln -s "$work/elsewhere.pub" "$work/linked.pub"
expect 1 "keygen over a link at KEY.pub" -- keygen -o "$work/linked"
if [ ! -L "$work/linked.pub" ] || [ -e "$work/elsewhere.pub" ] || [ -e "$work/linked" ]; then
  fail "keygen wrote through or over a link at KEY.pub"
fi

# Ctrl-C at any moment of keygen: both files or neither, no temporary file holding the private
# key, and the message says which.
# The signal is sent only once the child runs fwimage: until its exec, the child is a copy of
# this shell, which a Ctrl-C would end through this script's EXIT trap, removing $work.
mkdir "$work/keys"
for ((i = 0; i < 30; i++)); do
  "${run[@]}" keygen -o "$work/keys/k$i" >/dev/null 2>"$work/err" &
  pid=$!
  for ((w = 0; w < 1000; w++)); do
    grep -qa keygen "/proc/$pid/cmdline" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
  done
  sleep "0.00$((i % 10))"
  kill -INT "$pid" 2>/dev/null
  status=0
  wait "$pid" || status=$?
  said=$(cat "$work/err")
  both=no
  [ -e "$work/keys/k$i" ] && [ -e "$work/keys/k$i.pub" ] && both=yes
  if [ "$status" = 0 ] || grep -q "were written" <<<"$said"; then
    [ "$both" = yes ] || fail "keygen $i: exit $status, '$said', but the pair is not there"
  elif [ "$status" = 130 ] && grep -q "nothing was written" <<<"$said"; then
    if [ -e "$work/keys/k$i" ] || [ -e "$work/keys/k$i.pub" ]; then
      fail "keygen $i said nothing was written, but a key file is there"
    fi
  else
    fail "keygen $i interrupted: exit $status, '$said'"
  fi
done
leftovers=$(find "$work/keys" -mindepth 1 ! -name 'k[0-9]*' -o -name '*.tmp.*')
[ -z "$leftovers" ] || fail "keygen left temporary files: $leftovers"

expect 0 "build --sign" -- build --payload "$work/payload" --version 1.6.0 --sign "$work/key" \
  -o "$work/signed"
expect 0 "info of a signed image" -- info "$work/signed"
contains "$out" "signature:      signed, key id $id (format 1)"
contains "$out" "crc64:          match"
for k in key.pub key; do
  expect 0 "info --key $k" -- info --key "$work/$k" "$work/signed"
  contains "$out" "verified:       yes, with key id $id"
done
expect 1 "info --key of another key" -- info --key "$work/other.pub" "$work/signed"
contains "$out" "verified:       NO, the image is signed by another key"
# A changed byte: the CRC-64 and the signature both tell, and sign refuses to vouch for it.
cp "$work/signed" "$work/tampered"
# The byte's complement: a random payload may already hold any one value there.
byte=$(od -An -tu1 -j 200000 -N 1 "$work/tampered" | tr -d ' ')
# shellcheck disable=SC2059  # the octal escape is the format
printf "\\$(printf '%03o' $((255 - byte)))" | dd of="$work/tampered" bs=1 seek=200000 conv=notrunc status=none
expect 1 "sign a damaged image" -- sign --key "$work/key" "$work/tampered"
contains "$err" "does not match its content"
expect 1 "info --key of a changed image" -- info --key "$work/key.pub" "$work/tampered"
contains "$out" "crc64:          MISMATCH"
contains "$out" "verified:       NO, the signature does not match the image"

expect 0 "info of an unsigned image" -- info "$work/keep"
contains "$out" "signature:      none (not signed)"
expect 1 "unsigned image with a key" -- info --key "$work/key.pub" "$work/erased"
expect 0 "build unsigned" -- build --payload "$work/payload" --version 1.6.0 -o "$work/later"
expect 0 "sign later" -- sign --key "$work/other" "$work/later"
contains "$out" "signed with key id"
expect 0 "re-sign with another key" -- sign --key "$work/key" "$work/later"
# A link to an image: the image it points to is signed, the link stays a link.
cp "$work/later" "$work/target"
ln -s target "$work/link"
expect 0 "sign through a link" -- sign --key "$work/other" "$work/link"
contains "$out" "$work/link -> $work/target: signed with key id"
[ -L "$work/link" ] || fail "sign replaced the link"
expect 0 "info --key of the link's target" -- info --key "$work/other.pub" "$work/target"
expect 0 "info --key after re-signing" -- info --key "$work/key.pub" "$work/later"
cmp -s <(head -c 14872576 "$work/later") <(head -c 14872576 "$work/signed") ||
  fail "signing changed more than the trailer and the CRC-64"
expect 1 "sign with a public key" -- sign --key "$work/key.pub" "$work/later"
contains "$err" "private key"
expect 1 "sign a header block" -- sign --key "$work/key" "$work/hdr"
contains "$err" "not a full partition"
expect 1 "build --sign with a missing key" -- build --payload "$work/payload" --version 1.0.0 \
  --sign "$work/nokey" -o "$work/x"
expect 2 "sign without key" -- sign "$work/later"
expect 2 "sign without image" -- sign --key "$work/key"
expect 2 "keygen without output" -- keygen
expect 2 "header --sign" -- header --version 1.0.0 --sign "$work/key" -o "$work/x"
expect 0 "info --json --key" -- info --json --key "$work/key.pub" "$work/signed"
contains "$out" '"signature":"signed","key_id":"'"$id"'","signature_verified":true,"ok":true,"kind":"image","index_format":null,"piece_size":null,"piece_count":null,"hash_size":null}'
expect 0 "info --json of an unsigned image" -- info --json "$work/keep"
contains "$out" '"signature":"none","key_id":null,"signature_verified":null,"ok":true,"kind":"image","index_format":null,"piece_size":null,"piece_count":null,"hash_size":null}'
# Every command's help ends with its exit statuses, in one form.
for command in build header info keygen sign; do
  expect 0 "$command --help" -- "$command" --help
  contains "$out" "Exit status: 0 "
  contains "$out" "2 usage error."
done
# The block index: build --index and index write the same file beside the image; info shows
# it; a damaged one, or one of a damaged image, is refused and nothing is written.
expect 0 "build --index" -- build --payload "$work/payload" --version 1.5.12 --index -o "$work/ix"
[ "$(stat -c %s "$work/ix.idx")" = 123716 ] || fail "index size $(stat -c %s "$work/ix.idx")"
expect 0 "index -o" -- index -o "$work/ix2.idx" "$work/ix"
cmp -s "$work/ix.idx" "$work/ix2.idx" || fail "index -o and build --index differ"
mv "$work/ix.idx" "$work/ix1.idx"
expect 0 "index with the default name" -- index "$work/ix"
cmp -s "$work/ix.idx" "$work/ix1.idx" || fail "index and build --index differ"
expect 0 "info of an index" -- info "$work/ix.idx"
contains "$out" "kind:           block index (format 1)"
contains "$out" "pieces:         3632 of 4096 bytes"
contains "$out" "version:        1.05.12"
expect 0 "info --json of an index" -- info --json "$work/ix.idx"
contains "$out" '"kind":"block_index","index_format":1,"piece_size":4096,"piece_count":3632'
contains "$out" '"crc64":null,'
cp "$work/ix.idx" "$work/bad.idx"
printf '\x00' | dd of="$work/bad.idx" bs=1 seek=70000 conv=notrunc status=none
expect 1 "info of a damaged index" -- info "$work/bad.idx"
contains "$out" "REFUSED: block index damaged"
cp "$work/ix" "$work/ix-bad"
printf '\x00' | dd of="$work/ix-bad" bs=1 seek=5000000 conv=notrunc status=none
expect 1 "index of a damaged image" -- index -o "$work/none.idx" "$work/ix-bad"
contains "$err" "CRC-64 does not match"
[ ! -e "$work/none.idx" ] || fail "an index of a damaged image was written"
expect 1 "index of a header block" -- index -o "$work/none.idx" "$work/hdr"
contains "$err" "not a full partition"
expect 2 "header --index" -- header --version 1.0.0 --index -o "$work/x"
expect 2 "index with two images" -- index a b

expect 0 "sign --help" -- sign --help
contains "$out" "Usage: fwimage sign --key KEY IMAGE"

expect 0 "help" -- --help
contains "$out" "Exit status"
[ -z "$err" ] || fail "help wrote to stderr: $err"
for command in build header index info; do
  expect 0 "$command --help" -- "$command" --help
  contains "$out" "Usage: fwimage $command"
done
expect 0 "version" -- --version
grep -Eqx 'fwimage [0-9]+\.[0-9]+\.[0-9]+' <<<"$out" || fail "version output: $out"
expect 2 "option before the command" -- --frob
contains "$err" "Try 'fwimage --help'."
expect 2 "no command" --
expect 2 "unknown command" -- frobnicate
expect 2 "missing version" -- build --payload "$work/payload" -o "$work/x"
contains "$err" "--version is required"
expect 2 "bad version" -- build --payload "$work/payload" --version 1.2 -o "$work/x"
expect 2 "missing output" -- build --payload "$work/payload" --version 1.2.3
expect 2 "bad number" -- build --payload "$work/payload" --version 1.2.3 --counter -1 -o "$work/x"
expect 2 "unknown option" -- build --payload "$work/payload" --version 1.2.3 --frob -o "$work/x"
contains "$err" "build: unknown option '--frob'"
expect 2 "option without its value" -- build --payload "$work/payload" --version
contains "$err" "--version needs a value"
expect 2 "info without file" -- info
expect 2 "info with two files" -- info a b

if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed" >&2; exit 1; fi
echo "fwimage command line: all checks passed"

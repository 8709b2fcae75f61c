#!/usr/bin/env bash
# The keepsake tool as a person looking after a device would use it, on the simulated device's
# /storage0 and /storage1, in three devices side by side:
#   main      put, get, info, check, list, clear, rm, repair, --json, --root, usage errors, a
#             copy damaged by hand, copy paths that hold a link, a FIFO or a folder or lead to
#             one file, and two removals racing;
#   readonly  /storage1 bound read-only over a record: put and clear say copy 2 failed and why;
#   fulldisk  64 KiB copy folders: a put that fills /storage1 names the full disk, and the next
#             put, with copy 2 still torn, leaves the only whole copy alone.
# Each case says what the commands must leave behind.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=${FWKIT_SRC:-$(cd "$here/../.." && pwd)}
export FWKIT_SRC=$src

if [ "${1:-}" != --inside ]; then
  : "${FWKIT_BUILD:?FWKIT_BUILD must name the build tree}"
  source "$src/sim/lib.sh"
  prepared=$(mktemp -d "${TMPDIR:-/tmp}/keepsake-cli.XXXXXX")
  trap 'rm -rf "$prepared"' EXIT
  # The read-only device's /storage1 holds "abc" of version 1 (the worked copy of the format).
  mkdir -p "$prepared/storage0" "$prepared/storage1"
  printf '\x13\x00\x00\x00\xf6\x12\xac\x88\x38\xd1\xf9\x23\x01\x00\x00\x00abc' \
    >"$prepared/storage1/kept"
  cp "$prepared/storage1/kept" "$prepared/storage0/kept"
  # shellcheck disable=SC2317  # called by sim_run_scenarios
  device_options() {
    echo --no-broker
    case $1 in
      readonly) printf '%s\n' --readonly-storage1 --state "$prepared" ;;
      fulldisk) printf '%s\n' --storage-size 65536 ;;
    esac
  }
  sim_run_scenarios "$here/$(basename "$0")" main readonly fulldisk
  exit
fi

keepsake --version >/dev/null || { echo "keepsake does not run in this build" >&2; exit 1; }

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
  printf '%b' "\\$(printf '%03o' $(( byte ^ 0x5A )))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
same_copies() {  # NAME WHAT
  cmp -s "/storage0/$1" "/storage1/$1" || fail "$2: the copies of '$1' differ"
}

scenario_main() {
  # Help, version and usage errors: one line, then the hint, status 2.
  expect 0 keepsake --help
  contains "$out" "put NAME VERSION" "help"
  contains "$out" "rm NAME" "help"
  for command in put get info check list clear rm repair; do
    expect 0 keepsake "$command" --help
    contains "$out" "^Usage: keepsake $command" "$command --help"
  done
  expect 0 keepsake --version
  contains "$out" "^keepsake [0-9]+\.[0-9]+\.[0-9]+$" "version"
  expect 2 keepsake
  contains "$err" "missing command" "no command"
  for bad in "frobnicate x" "put greeting" "get greeting notanumber" "get greeting 4294967296" \
             "info" "info a b" "check --frob x" "list extra" "get x 1 -o"; do
    # shellcheck disable=SC2086
    expect 2 keepsake $bad
    [ "$(wc -l <<<"$err")" = 2 ] || fail "'$bad': usage error is not one line and the hint: $err"
    contains "$err" "^Try 'keepsake --help'\.$" "'$bad'"
  done
  for name in ../escape . .. a/b "" "$(printf 'n%.0s' $(seq 250))"; do
    expect 2 keepsake put "$name" 1 /dev/null
    contains "$err" "unsafe record name" "name '$name'"
  done
  [ -z "$(find /storage0 /storage1 -mindepth 1)" ] ||
    fail "a refused name created a file: $(find /storage0 /storage1 -mindepth 1)"

  # Reads never create a file.
  expect 1 keepsake info nothing-here
  expect 1 keepsake get nothing-here
  contains "$err" "neither copy file exists" "get of a missing record"
  expect 1 keepsake check nothing-here
  contains "$out" "no copy file exists" "check of a missing record"
  expect 0 keepsake list
  [ -z "$out" ] || fail "list of empty folders printed: $out"
  [ -z "$(find /storage0 /storage1 -mindepth 1)" ] || fail "a read created a copy file"

  # Store, read back (with and without the version), describe.
  printf 'hello' | keepsake put greeting 3 2>/tmp/err || fail "put from standard input"
  expect 0 keepsake get greeting 3
  [ "$out" = hello ] || fail "get printed '$out'"
  expect 0 keepsake get greeting
  [ "$out" = hello ] || fail "get without a version printed '$out'"
  expect 1 keepsake get greeting 4
  contains "$err" "holds version 3" "wrong version"
  expect 0 keepsake info greeting
  contains "$out" "copy: +1 \(/storage0/greeting\)" "info copy"
  contains "$out" "size: +5 bytes" "info size"
  contains "$out" "version: +3" "info version"
  expect 0 keepsake info greeting --json
  [ "$out" = '{"schema_version":2,"result":"success","exit_status":0,"error":null,"name":"greeting","copy":1,"path":"/storage0/greeting","data_size":5,"version":3}' ] ||
    fail "info --json printed: $out"
  expect 0 keepsake check greeting
  contains "$out" "both copies sound and equal" "check of a good record"
  expect 0 keepsake check greeting --json
  contains "$out" '^\{"schema_version":2,"result":"sound_and_equal","exit_status":0,"error":null,"name":"greeting","copy1":\{"path":"/storage0/greeting",.*"data_sound":true,"data_size":5,"version":3,"same_file":false\},"copy2":\{.*\}\}$' "check --json"
  same_copies greeting "put"
  [ "$(stat -c %s /storage0/greeting)" = 21 ] || fail "copy file is not 16 + 5 bytes"

  # A data byte of the second copy damaged by hand: check and list report it, get reads the
  # first copy and changes nothing.
  flip_byte /storage1/greeting 18
  local damaged
  damaged=$(md5sum </storage1/greeting)
  expect 1 keepsake check greeting
  contains "$out" "copy 2 is not sound" "check of a damaged copy"
  contains "$(sed -n '/^copy 2/,$p' <<<"$out")" "data sound: +no" "damaged copy's data"
  expect 0 keepsake get greeting 3 -o /tmp/greeting.out
  [ "$(cat /tmp/greeting.out)" = hello ] || fail "get -o wrote '$(cat /tmp/greeting.out)'"
  [ "$(md5sum </storage1/greeting)" = "$damaged" ] || fail "get changed the damaged copy"
  expect 3 keepsake list
  contains "$out" "^greeting +v3, 5 bytes +damaged$" "list of a damaged copy"
  expect 3 keepsake list --json
  contains "$out" '^\{"schema_version":2,"result":"not_in_order","exit_status":3,"error":"[^"]+","records":\{"greeting":\{"copy1":\{.*"data_sound":true.*\},"copy2":\{.*"data_sound":false.*\}\}\}\}$' "list --json"

  # A support engineer's copy of the folders, read elsewhere with --root: the same answers.
  mkdir -p /tmp/workstation
  cp -a /storage0 /storage1 /tmp/workstation/
  # --root before the command word or after it, in either spelling; the last one counts.
  local words
  for words in "list --root /tmp/workstation/" "--root /tmp/workstation list" \
    "--root=/tmp/workstation list" "--root /tmp/nowhere list --root /tmp/workstation"; do
    # shellcheck disable=SC2086  # the words of the case
    expect 3 keepsake $words
    contains "$out" "^greeting +v3, 5 bytes +damaged$" "keepsake $words"
  done
  expect 1 keepsake check greeting --root /tmp/workstation
  contains "$out" "^copy 2: /tmp/workstation/storage1/greeting$" "check --root"
  expect 0 keepsake --root /tmp/workstation get greeting 3
  [ "$out" = hello ] || fail "get --root printed '$out'"
  # A root that is not there, or no folder, is a failure that names it; nothing is made.
  for words in "list --root /tmp/nowhere" "--root /tmp/nowhere info greeting" \
    "--root /tmp/greeting.out check greeting" "--root /tmp/nowhere put x 1 /tmp/greeting.out"; do
    # shellcheck disable=SC2086  # the words of the case
    expect 1 keepsake $words
    contains "$err" "--root '/tmp/(nowhere|greeting.out)'" "keepsake $words"
  done
  [ ! -e /tmp/nowhere ] || fail "a missing root was made"

  # repair rewrites the damaged copy from the sound one, there and here.
  expect 0 keepsake repair greeting --root /tmp/workstation
  contains "$err" "copy 2 \(/tmp/workstation/storage1/greeting\) rewritten from copy 1" "repair --root"
  cmp -s /tmp/workstation/storage0/greeting /tmp/workstation/storage1/greeting ||
    fail "repair --root left the copies different"
  [ "$(md5sum </storage1/greeting)" = "$damaged" ] || fail "repair --root changed the device"
  expect 0 keepsake repair greeting
  same_copies greeting "repair"
  expect 0 keepsake list
  [ "$(wc -l <<<"$out")" = 2 ] || fail "list after the repair: $out"
  expect 0 keepsake repair greeting
  contains "$err" "needs no repair" "repair of a sound record"
  # Both sound but of different versions: only with the version to keep.
  cp /storage1/greeting /tmp/greeting.v3
  printf 'hi' | keepsake put greeting 4 2>/dev/null
  cp /tmp/greeting.v3 /storage1/greeting
  expect 1 keepsake repair greeting
  contains "$err" "copy 1 of version 4 and copy 2 of version 3; say which version is kept" \
    "repair of two versions"
  expect 0 keepsake repair greeting 3
  expect 0 keepsake get greeting
  [ "$out" = hello ] || fail "repair to version 3 gave '$out'"
  same_copies greeting "repair to a version"
  expect 1 keepsake repair nothing-here
  contains "$err" "no record 'nothing-here' to repair" "repair of a missing record"

  # Both copy paths one file (here: a copy folder that is a link to the other): every
  # command returns, says so, and a store fails its second copy.
  mkdir -p /tmp/onefile/storage0
  ln -s storage0 /tmp/onefile/storage1
  expect 1 timeout 10 keepsake put --root /tmp/onefile one 1 /tmp/greeting.v3
  contains "$err" "copy 2 \(/tmp/onefile/storage1/one\) is the same file as" "put into one file"
  expect 1 timeout 10 keepsake check one --root /tmp/onefile
  contains "$out" "both copy paths lead to one file" "check of one file"
  expect 3 timeout 10 keepsake list --root /tmp/onefile
  contains "$out" "^one +v1, 21 bytes +same file as copy 1$" "list of one file"
  expect 1 timeout 10 keepsake repair one --root /tmp/onefile
  contains "$err" "both copy paths lead to one file" "repair of one file"
  expect 0 timeout 10 keepsake rm one --root /tmp/onefile
  [ ! -e /tmp/onefile/storage0/one ] || fail "rm left the one file"

  # The first copy's header damaged too: info falls back to the second copy's header.
  printf 'hello' | keepsake put greeting 3 2>/dev/null
  flip_byte /storage0/greeting 2
  expect 1 keepsake check greeting
  contains "$(sed -n '/^copy 1/,/^copy 2/p' <<<"$out")" "header sound: +no" "damaged header"
  expect 0 keepsake info greeting
  contains "$out" "copy: +2" "info after a damaged first header"
  expect 0 keepsake get greeting 3
  [ "$out" = hello ] || fail "get after a damaged first header printed '$out'"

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

  # Ctrl-C while put waits for its input: status 130, what to do next, nothing stored.
  keepsake put waiting 1 < <(sleep 60) 2>/tmp/interrupted &
  local pid=$! status=0 i
  # Once the command runs (before, SIGINT would end the forked shell) and until the tool's
  # handler is in place, SIGINT is ignored, as for any background command: send it until the
  # tool takes it.
  for ((i = 0; i < 100; i++)); do
    grep -qs "put.waiting" "/proc/$pid/cmdline" && break
    sleep 0.05
  done
  for ((i = 0; i < 100; i++)); do
    kill -INT "$pid" 2>/dev/null || break
    sleep 0.1
  done
  wait "$pid" || status=$?
  [ "$status" = 130 ] || fail "put interrupted with Ctrl-C exited $status"
  contains "$(cat /tmp/interrupted)" "interrupted while reading the record; nothing was stored \(run the put again\)" "Ctrl-C"
  [ ! -e /storage0/waiting ] || fail "an interrupted put created a copy"

  # The tool reading while another process stores the same record: every get gives a whole
  # record, never an older one than the get before it.
  printf '0' | keepsake put race 1 2>/dev/null
  (for n in $(seq 1 40); do printf '%s' "$n" | keepsake put race 1 2>/dev/null; done) &
  local storer=$! last=0 got
  while kill -0 "$storer" 2>/dev/null; do
    got=$(keepsake get race 1) || { fail "get during stores failed"; break; }
    [[ $got =~ ^[0-9]+$ ]] || { fail "get during stores printed '$got'"; break; }
    [ "$got" -ge "$last" ] || { fail "get went back from $last to $got"; break; }
    last=$got
  done
  wait "$storer"
  expect 0 keepsake get race 1
  [ "$out" = 40 ] || fail "after the stores get printed '$out'"
  same_copies race "stores beside gets"

  # Clear, then remove.
  expect 0 keepsake clear greeting
  expect 0 keepsake info greeting
  contains "$out" "size: +0 bytes" "cleared size"
  contains "$out" "version: +0" "cleared version"
  expect 0 keepsake get greeting 0
  [ -z "$out" ] || fail "cleared record is not empty"
  same_copies greeting "clear"
  expect 0 keepsake rm greeting
  contains "$err" "removed 'greeting' \(both copies\)" "rm"
  if [ -e /storage0/greeting ] || [ -e /storage1/greeting ]; then fail "rm left a copy"; fi
  expect 1 keepsake rm greeting
  contains "$err" "no record 'greeting' to remove" "rm of a removed record"

  # Two removals of one record at once: one removes it, the other finds nothing to remove;
  # neither fails to remove what the other already removed.
  local round a b
  for ((round = 0; round < 40; round++)); do
    printf 'r' | keepsake put racing 1 2>/dev/null
    keepsake rm racing 2>/tmp/rm1 & a=$!
    keepsake rm racing 2>/tmp/rm2 & b=$!
    local sa=0 sb=0
    wait "$a" || sa=$?
    wait "$b" || sb=$?
    if [ "$((sa + sb))" != 1 ] || grep -q "cannot" /tmp/rm1 /tmp/rm2; then
      fail "round $round: two rm exited $sa and $sb: $(cat /tmp/rm1 /tmp/rm2)"
      break
    fi
    if [ -e /storage0/racing ] || [ -e /storage1/racing ]; then fail "rm left a copy"; break; fi
  done

  # Copy paths that hold something else: what each command says and leaves behind.
  echo precious >/tmp/victim
  printf 'v' | keepsake put linked 1 2>/dev/null
  rm /storage0/linked
  ln -s /tmp/victim /storage0/linked
  expect 1 keepsake put linked 1 /tmp/big.out
  contains "$err" "copy 1 \(/storage0/linked\) is a symbolic link, not a copy file" "put over a link"
  [ "$(cat /tmp/victim)" = precious ] || fail "put wrote through a link"
  [ -L /storage0/linked ] || fail "the link is gone"
  expect 0 keepsake get linked 1
  [ "$out" = v ] || fail "get next to a link printed '$out'"
  expect 3 keepsake list
  contains "$out" "^linked +symlink \(not a copy file\) +v1, 1 bytes$" "list of a link"
  expect 1 keepsake rm linked
  contains "$err" "copy 1 \(/storage0/linked\) is a symbolic link, not a copy file; left alone" "rm of a link"
  [ -L /storage0/linked ] || fail "rm removed the link"
  [ "$(cat /tmp/victim)" = precious ] || fail "rm followed the link"

  printf 'f' | keepsake put piped 1 2>/dev/null
  rm /storage1/piped
  mkfifo /storage1/piped
  expect 0 timeout 10 keepsake get piped 1
  [ "$out" = f ] || fail "get next to a FIFO printed '$out'"
  expect 1 timeout 10 keepsake put piped 1 /dev/null
  contains "$err" "copy 2 \(/storage1/piped\) is a FIFO" "put over a FIFO"
  expect 1 timeout 10 keepsake check piped
  contains "$out" "type: +fifo" "check of a FIFO"
  [ -p /storage1/piped ] || fail "the FIFO is gone"

  mkdir /storage0/folder
  expect 1 keepsake put folder 1 /dev/null
  contains "$err" "copy 1 \(/storage0/folder\) is a folder" "put over a folder"
  [ -d /storage0/folder ] || fail "the folder is gone"
}

scenario_readonly() {
  # /storage1 is read-only and holds "abc" of version 1, as does /storage0.
  expect 0 keepsake get kept 1
  [ "$out" = abc ] || fail "get printed '$out'"
  expect 1 keepsake put kept 2 /dev/null
  contains "$err" "copy 2 \(/storage1/kept\) cannot be opened for writing: Read-only file system" \
    "put with /storage1 read-only"
  contains "$err" "copy 1 \(/storage0/kept\) holds the new record" "put with /storage1 read-only"
  expect 0 keepsake get kept
  [ -z "$out" ] || fail "get of the new (empty) record printed '$out'"
  expect 1 keepsake check kept
  contains "$out" "both copies sound but different" "check after a failed put"
  expect 1 keepsake clear kept
  contains "$err" "copy 2 \(/storage1/kept\) cannot be opened for writing: Read-only file system" \
    "clear with /storage1 read-only"
  expect 1 keepsake rm kept
  contains "$err" "copy 2 \(/storage1/kept\) cannot be removed: Read-only file system" "rm"
  [ -e /storage1/kept ] || fail "the read-only copy is gone"
}

scenario_fulldisk() {
  # 64 KiB per folder. A record of 8 KiB, then /storage1 filled up to about 16 KiB free.
  head -c 8192 /dev/urandom >/tmp/a
  head -c 40000 /dev/urandom >/tmp/b
  head -c 30000 /dev/urandom >/tmp/c
  expect 0 keepsake put rec 1 /tmp/a
  local free
  free=$(( $(stat -f -c '%a * %S' /storage1) ))
  head -c $(( free - 16384 )) /dev/zero >/storage1/filler 2>/dev/null || true

  # The 40,000 bytes do not fit into copy 2: the message names the full disk, copy 1 holds them.
  expect 1 keepsake put rec 1 /tmp/b
  contains "$err" "copy 2 \(/storage1/rec\) write failed: No space left on device" "put on a full disk"
  contains "$err" "copy 1 \(/storage0/rec\) holds the new record" "put on a full disk"
  expect 0 keepsake get rec 1 -o /tmp/got
  cmp -s /tmp/b /tmp/got || fail "get after the failed put did not give the new record"
  expect 1 keepsake check rec
  contains "$out" "copy 2 is not sound" "check after a full disk"

  # Copy 2 is torn now: the next put writes it first and leaves copy 1, the only whole copy,
  # alone when copy 2 fails again.
  expect 1 keepsake put rec 1 /tmp/c
  contains "$err" "copy 1 \(/storage0/rec\) was not touched" "second put on a full disk"
  contains "$err" "copy 2 \(/storage1/rec\) write failed: No space left on device" "second put"
  expect 0 keepsake get rec 1 -o /tmp/got
  cmp -s /tmp/b /tmp/got || fail "the second failed put changed the only whole copy"

  # Room again: the put succeeds and both copies are the same.
  rm /storage1/filler
  expect 0 keepsake put rec 1 /tmp/c
  same_copies rec "put after freeing space"
  expect 0 keepsake get rec 1 -o /tmp/got
  cmp -s /tmp/c /tmp/got || fail "get after the put did not give the record"
}

"scenario_$2"
if [ "$failures" -ne 0 ]; then
  echo "keepsake tool ($2): $failures check(s) failed" >&2
  exit 1
fi
echo "keepsake tool ($2): all checks passed"

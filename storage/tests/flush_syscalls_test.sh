#!/usr/bin/env bash
# FileStorage's flushes as the kernel sees them: flush_probe stores a record under strace, and
# the system calls between its markers must show, for each copy file, an fdatasync after the
# last write or truncate of that file (the first copy's before the second copy is changed),
# and, when the file was created before or during the store, an fsync of its folder after
# the file was opened. Cases: copies missing; copies created empty by an earlier load (in
# another process); copies holding a record already (fdatasync only).
# Usage: flush_syscalls_test.sh PROBE
set -euo pipefail
probe=${1:?usage: flush_syscalls_test.sh PROBE}
command -v strace >/dev/null || { echo "strace is not installed; run scripts/setup" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/flush-syscalls.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# check CASE NEED_FOLDER_SYNC: traces one store in $work/CASE and checks its system calls.
check() {
  local name=$1 need_folder=$2 root=$work/$1 log=$work/$1.strace
  # LeakSanitizer cannot run under ptrace; the unit tests check leaks.
  if ! ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -s 32 -e trace=openat,open,close,write,pwrite64,ftruncate,fsync,fdatasync \
      -o "$log" "$probe" "$root" store 2>/dev/null; then
    echo "FAILED $name: the store failed" >&2; failures=$((failures + 1)); return
  fi
  local verdict
  verdict=$(awk -v root="$root" -v need_folder="$need_folder" '
    { sub(/^[0-9]+ +/, "") }
    /^write\(2, "store begins/ { inside = 1; next }
    /^write\(2, "store ends/ { inside = 0; next }
    !inside { next }
    { ++seq }
    /^open(at)?\(/ && / = [0-9]+$/ {
      match($0, /"[^"]*"/); path = substr($0, RSTART + 1, RLENGTH - 2)
      fd = $NF; name[fd] = path
      if (!(path in opened)) opened[path] = seq
      next
    }
    /^close\(/ { fd = $0; sub(/^close\(/, "", fd); sub(/\).*/, "", fd); delete name[fd]; next }
    /^(write|pwrite64|ftruncate|fsync|fdatasync)\(/ && / = 0$|= [0-9]+$/ {
      call = $0; sub(/\(.*/, "", call)
      fd = $0; sub(/^[a-z0-9]+\(/, "", fd); sub(/[,)].*/, "", fd)
      if (!(fd in name)) next
      path = name[fd]
      if (call == "fsync") synced[path] = seq
      else if (call == "fdatasync") datasynced[path] = seq
      else { changed[path] = seq; if (!(path in firstChange)) firstChange[path] = seq }
    }
    END {
      bad = ""
      for (copy = 0; copy < 2; ++copy) {
        folder = root "/storage" copy; file = folder "/rec"
        if (!(file in changed)) { bad = bad " copy " copy + 1 " was never written;"; continue }
        if (!(file in datasynced) || datasynced[file] < changed[file])
          bad = bad " no fdatasync of copy " copy + 1 " after its last change;"
        if (need_folder && (!(folder in synced) || synced[folder] < opened[file]))
          bad = bad " no fsync of the folder of copy " copy + 1 " after the file was opened;"
      }
      f0 = root "/storage0/rec"; f1 = root "/storage1/rec"
      if ((f0 in datasynced) && (f1 in firstChange) && datasynced[f0] > firstChange[f1])
        bad = bad " copy 2 changed before copy 1 was on the medium;"
      print bad == "" ? "ok" : bad
    }' "$log")
  if [ "$verdict" = ok ]; then
    echo "ok   $name"
  else
    echo "FAILED $name:$verdict" >&2
    failures=$((failures + 1))
  fi
}

mkdir -p "$work/missing/storage0" "$work/missing/storage1"
check missing 1

mkdir -p "$work/created-by-load/storage0" "$work/created-by-load/storage1"
"$probe" "$work/created-by-load" load
[ -e "$work/created-by-load/storage0/rec" ] || { echo "the load created no copy file" >&2; exit 1; }
check created-by-load 1

mkdir -p "$work/existing/storage0" "$work/existing/storage1"
"$probe" "$work/existing" store 2>/dev/null
check existing 0

[ "$failures" -eq 0 ] || { echo "flush system calls: $failures case(s) failed" >&2; exit 1; }
echo "flush system calls: all cases passed"

#!/usr/bin/env bash
# Usage: check_exports.sh NM LIBRARY EXPECTED
# Fails unless the defined dynamic symbols of LIBRARY are exactly those listed in EXPECTED
# (one mangled name a line; '#' lines are comments).
set -euo pipefail
nm=$1 lib=$2 expected=$3
actual=$("$nm" -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sort -u)
wanted=$(grep -v '^#' "$expected" | sed '/^$/d' | sort -u)
if [ "$actual" != "$wanted" ]; then
  echo "exported symbols of $lib differ from $expected (< expected, > actual):" >&2
  diff <(echo "$wanted") <(echo "$actual") | grep '^[<>]' | while read -r mark sym; do
    echo "$mark $sym  $(echo "$sym" | c++filt)" >&2
  done
  exit 1
fi
echo "libKeepsake exports exactly $(echo "$actual" | wc -l) expected symbols"

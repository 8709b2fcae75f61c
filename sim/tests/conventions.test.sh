#!/usr/bin/env bash
# The command-line conventions of every program, inside the simulated device: --help and
# --version answer on stdout with exit status 0 and do nothing else (the Updater starts
# nothing: no banner, no wait for readiness); --version prints the same build version for all;
# a usage error is one line and "Try 'PROGRAM --help'." (the Updater prints its usage) with
# exit status 2.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  exec "$FWKIT_SRC/sim/device" --no-broker --build "$FWKIT_BUILD" -- \
    bash "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" --inside
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
out=/tmp/conventions.out
err=/tmp/conventions.err
# Runs PROGRAM ARG... with a time limit (a program that ignores its arguments would start its
# real work), keeping stdout and stderr; sets $status.
run() {
  status=0
  timeout 30 "$@" >"$out" 2>"$err" || status=$?
}

programs=(Updater fwsend fwimage sysready mqtt-accounts keepsake)
versions=()
for program in "${programs[@]}"; do
  for help in --help -h; do
    # fwsend takes -h HOST, as mosquitto_pub does.
    [ "$program/$help" = fwsend/-h ] && continue
    run "$program" "$help"
    [ "$status" = 0 ] || fail "$program $help: exit status $status"
    grep -q '^Usage: ' "$out" || fail "$program $help: no usage on stdout: $(head -n 3 "$out")"
    [ ! -s "$err" ] || fail "$program $help wrote to stderr: $(head -n 3 "$err")"
  done
  run "$program" --version
  [ "$status" = 0 ] || fail "$program --version: exit status $status"
  [ ! -s "$err" ] || fail "$program --version wrote to stderr: $(head -n 3 "$err")"
  version=$(cat "$out")
  [[ $version =~ ^$program\ ([0-9]+\.[0-9]+\.[0-9]+)$ ]] || fail "$program --version: '$version'"
  versions+=("${BASH_REMATCH[1]:-}")

  run "$program" --no-such-option
  [ "$status" = 2 ] || fail "$program --no-such-option: exit status $status"
  if [ "$program" = Updater ]; then
    grep -q '^Usage: Updater' "$err" || fail "Updater usage error without the usage: $(cat "$err")"
  else
    if [ "$(sed -n 2p "$err")" != "Try '$program --help'." ] || [ "$(wc -l <"$err")" != 2 ]; then
      fail "$program usage error: $(cat "$err")"
    fi
  fi
done
# An unknown short option inside a group is named as written, before the command word and
# after it.
for words in "fwimage -xh" "keepsake -xh" "fwimage info -xh" "keepsake list -xh" "sysready -xh" \
  "mqtt-accounts -xh" "fwsend -xh"; do
  read -ra call <<<"$words"
  run "${call[@]}"
  if [ "$status" != 2 ] || ! grep -q "unknown option '-x'" "$err"; then
    fail "$words: exit $status: $(head -n 1 "$err")"
  fi
done
run fwsend --window
grep -q -- "--window needs a value" "$err" || fail "fwsend --window: $(head -n 1 "$err")"
run keepsake get -o
grep -q "get: -o needs a value" "$err" || fail "keepsake get -o: $(head -n 1 "$err")"

[ "$(printf '%s\n' "${versions[@]}" | sort -u | wc -l)" = 1 ] ||
  fail "the programs disagree on the version: ${versions[*]}"

# Whatever the arguments, nothing started: no banner, and no readiness segment was needed.
run Updater --help
! grep -q 'Updater start' "$out" "$err" || fail "Updater --help logged its banner"
run Updater extra
[ "$status" = 2 ] || fail "Updater extra: exit status $status"
# The usage error names the word that was wrong, also inside a group of short options.
for pair in "-xh:-x" "-x:-x" "--bogus:--bogus" "-hx:"; do
  args=${pair%%:*} named=${pair#*:}
  run Updater "$args"
  if [ -z "$named" ]; then
    [ "$status" = 0 ] || fail "Updater $args: exit status $status, expected 0 (-h comes first)"
    continue
  fi
  [ "$status" = 2 ] || fail "Updater $args: exit status $status"
  [ "$(head -n 1 "$err")" = "Updater: unknown option '$named'" ] ||
    fail "Updater $args: '$(head -n 1 "$err")', expected it to name '$named'"
  grep -q '^Usage: Updater' "$err" || fail "Updater $args: no usage"
done
! grep -q 'Updater start' "$err" || fail "Updater with an argument logged its banner"

# Every command of fwimage answers COMMAND --help.
for command in build header info keygen sign; do
  run fwimage "$command" --help
  if [ "$status" != 0 ] || ! grep -q "^Usage: fwimage $command" "$out"; then
    fail "fwimage $command --help: exit $status: $(head -n 2 "$out")"
  fi
done

if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed" >&2; exit 1; fi
echo "conventions: all checks passed"

#!/usr/bin/env bash
# The broker of the simulated device lets in only the module accounts that mqtt-accounts
# derives from the key, and each module only to the topics of its ACL.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  exec "$FWKIT_SRC/sim/device" --build "$FWKIT_BUILD" -- \
    bash "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" --inside
fi

source "$FWKIT_SRC/sim/lib.sh"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
log=/state/broker/broker.log

# A client option folder with a user and password of the test's own choosing.
raw_config() {  # NAME USER PASSWORD
  local dir=/tmp/raw-$1
  mkdir -p "$dir"
  printf -- '-h localhost\n-p 1883\n-u %s\n-P %s\n' "$2" "$3" >"$dir/mosquitto_pub"
  echo "$dir"
}

# Refused: anonymous, a wrong password, an unknown user, a module name without the suffix.
if mosquitto_pub -h localhost -t events/syslog -m anon -q 1 2>/dev/null; then
  fail "anonymous client accepted"
fi
updater_dir=$(sim_mqtt_config Updater)
good=$(sed -n 's/^-P //p' "$updater_dir/mosquitto_pub")
[ ${#good} = 48 ] || fail "derived password is not 48 characters"
wrong=$(printf '%s' "$good" | tr '0-9a-f' '1-9a-f0')
for c in "wrong Updater_lcl $wrong" "unknown Intruder_lcl $good" "nosuffix Updater $good"; do
  read -r -a fields <<<"$c"
  set -- "${fields[@]}"
  if XDG_CONFIG_HOME=$(raw_config "$1" "$2" "$3") mosquitto_pub -t events/syslog -m x -q 1 \
     2>/dev/null; then
    fail "$1: user '$2' accepted"
  fi
done

# Accepted: every module of the table with its derived account.
modules=$(mqtt-accounts --list)
[ "$(echo "$modules" | wc -l)" = 13 ] || fail "expected 13 modules, got: $modules"
for m in $modules; do
  sim_pub "$m" -i "probe-$m" -t events/syslog -m "hello from $m" -q 1 || fail "$m refused"
done

# Starts a subscriber as MODULE on TOPICS that keeps the first message; waits until the broker
# has its subscriptions. Sets $sub_pid and $sub_out.
start_sub() {  # MODULE ID TOPIC...
  local module=$1 id=$2
  shift 2
  local args=() t
  for t in "$@"; do args+=(-t "$t"); done
  sub_out=/tmp/$id.out
  sim_sub "$module" -i "$id" -C 1 -W 10 -v "${args[@]}" >"$sub_out" 2>&1 &
  sub_pid=$!
  for t in "$@"; do
    sim_wait_for_log "$log" "$id [0-9] $t\$" 10 || fail "$id did not subscribe $t"
  done
}

# A publication outside the writer's ACL is dropped: the reader's first message is the
# allowed one that follows it.
start_sub Updater status-reader updater/camera/status
sim_pub FirmwareSender -t updater/camera/status -m forged -q 1 || fail "publish as FirmwareSender"
sim_pub Updater -t updater/camera/status -m Success -q 1 || fail "publish as Updater"
wait "$sub_pid" || fail "status reader got nothing"
[ "$(cat "$sub_out")" = "updater/camera/status Success" ] ||
  fail "status reader got '$(cat "$sub_out")' instead of the Updater's text"

# A subscription outside the reader's ACL delivers nothing: FirmwareSender may not read the
# system log, only the replies (and the chunk topic, where it looks for a retained chunk).
start_sub FirmwareSender log-reader events/syslog updater/camera/chunk/response
sim_pub Updater -t events/syslog -m "[I] not for the sender" -q 1 || fail "publish syslog"
sim_pub Updater -t updater/camera/chunk/response -m reply -q 1 || fail "publish reply"
wait "$sub_pid" || fail "FirmwareSender got nothing"
[ "$(cat "$sub_out")" = "updater/camera/chunk/response reply" ] ||
  fail "FirmwareSender got '$(cat "$sub_out")' instead of the reply"
start_sub FirmwareSender put-reader updater/camera/chunk/put
sim_pub Updater -t updater/camera/chunk/put -m chunk -q 1 || fail "publish chunk as Updater"
wait "$sub_pid" || fail "FirmwareSender read no chunk"
[ "$(cat "$sub_out")" = "updater/camera/chunk/put chunk" ] ||
  fail "FirmwareSender got '$(cat "$sub_out")' instead of the chunk"

# The system log topic reaches its reader, and a writer-only module cannot read it.
start_sub EventLogger syslog-reader events/syslog
start_sub_pid=$sub_pid
start_sub Updater syslog-writer events/syslog device/hardreset
updater_sub=$sub_pid
sim_pub Updater -t events/syslog -m "[I] line" -q 1 || fail "publish syslog as Updater"
sim_pub NetworkManager -t device/hardreset -m now -q 1 || fail "publish hardreset"
wait "$start_sub_pid" || fail "EventLogger got nothing"
[ "$(cat /tmp/syslog-reader.out)" = "events/syslog [I] line" ] ||
  fail "EventLogger got '$(cat /tmp/syslog-reader.out)'"
# Updater may write these topics but not read them: by the time EventLogger has its copy, the
# broker has routed the message, and the Updater's subscriber has nothing.
sleep 0.5
kill "$updater_sub" 2>/dev/null || true
wait "$updater_sub" 2>/dev/null || true
[ ! -s /tmp/syslog-writer.out ] || fail "Updater read '$(cat /tmp/syslog-writer.out)'"

# The option folder serves each client with the file of its own name.
for f in mosquitto_pub mosquitto_sub mosquitto_rr; do
  cmp -s "$updater_dir/mosquitto_pub" "$updater_dir/$f" || fail "option file $f differs"
  [ "$(stat -c %a "$updater_dir/$f")" = 600 ] || fail "option file $f is not 0600"
done
mqtt-accounts --help | grep -q -- '--list' || fail "--help does not list --list"

# mqtt-accounts itself: exit codes, and no password in its output.
out=$(mqtt-accounts --key /etc/mqtt/local-account.key --passwd /tmp/p --acl /tmp/a \
  --client-config /tmp/c --module Updater --list 2>&1) || fail "mqtt-accounts with all outputs"
case $out in *"$good"*) fail "mqtt-accounts printed a password" ;; esac
grep -q "^Updater_lcl:\\$" /tmp/p || fail "password file without Updater_lcl"
cmp -s /tmp/a /state/broker/acl || fail "ACL differs from the broker's"
expect_exit() {  # STATUS DESCRIPTION ARG...
  local want=$1 what=$2 got=0
  shift 2
  mqtt-accounts "$@" >/dev/null 2>&1 || got=$?
  [ "$got" = "$want" ] || fail "mqtt-accounts $what: exit $got, expected $want"
}
expect_exit 0 "--help" --help
expect_exit 2 "without arguments"
expect_exit 2 "unknown option" --bogus
expect_exit 2 "--passwd without a file" --passwd
expect_exit 2 "--module without --client-config" --module Updater
expect_exit 1 "missing key" --key /tmp/no-such-key --passwd /tmp/p2
expect_exit 1 "empty key" --key /dev/null --acl /tmp/a2 --passwd /tmp/p2
expect_exit 1 "unknown module" --client-config /tmp/c2 --module Nobody
{ [ ! -e /tmp/p2 ] && [ ! -e /tmp/c2 ]; } || fail "a failed run left a file"

# Ctrl-C while mosquitto_passwd hashes: the plain entries and mosquitto_passwd's backup of
# them go with it, and both were private while they existed. A stand-in for mosquitto_passwd
# that makes the backup as the real one does and then waits holds the run at that point.
mkdir -p /tmp/slow-bin
cat >/tmp/slow-bin/mosquitto_passwd <<'EOS'
#!/bin/sh
cp "$2" "$2.tmp"
stat -c %a "$(dirname "$2")" "$2.tmp" | paste -sd ' ' >/tmp/backup-modes
echo $$ >/tmp/hashing
exec sleep 60
EOS
chmod 755 /tmp/slow-bin/mosquitto_passwd
rm -f /tmp/hashing
PATH=/tmp/slow-bin:$PATH mqtt-accounts --key /etc/mqtt/local-account.key --passwd /tmp/p3 \
  2>/tmp/interrupted.err &
accounts=$!
for ((i = 0; i < 600; i++)); do [ -s /tmp/hashing ] && break; sleep 0.05; done
[ -s /tmp/hashing ] || fail "the stand-in mosquitto_passwd never ran"
[ "$(cat /tmp/backup-modes)" = "700 600" ] ||
  fail "folder and backup modes while hashing: $(cat /tmp/backup-modes), expected 700 600"
kill -INT "$accounts"
status=0
wait "$accounts" || status=$?
[ "$status" = 130 ] || fail "mqtt-accounts after Ctrl-C: exit $status"
grep -q 'interrupted' /tmp/interrupted.err || fail "no word of the interruption: $(cat /tmp/interrupted.err)"
! kill -0 "$(cat /tmp/hashing)" 2>/dev/null || fail "mosquitto_passwd outlived the interrupted run"
leftovers=$(find /tmp -maxdepth 2 -name 'p3*')
[ -z "$leftovers" ] || fail "Ctrl-C left $leftovers"

# The same with the real mosquitto_passwd, interrupted at random moments by SIGINT or SIGTERM:
# afterwards the folder holds at most the finished password file, private and hashed.
mkdir -p /tmp/runs
plain=$(sed -n 's/^-P //p' "$(sim_mqtt_config Camera)/mosquitto_pub")
for ((run = 0; run < 40; run++)); do
  mqtt-accounts --key /etc/mqtt/local-account.key --passwd /tmp/runs/passwd 2>/dev/null &
  accounts=$!
  sleep "$(printf '0.%03d' $((RANDOM % 30)))"
  kill "-$([ $((run % 2)) = 0 ] && echo INT || echo TERM)" "$accounts" 2>/dev/null || true
  wait "$accounts" 2>/dev/null || true
  left=$(cd /tmp/runs && find . -mindepth 1 ! -name passwd)
  [ -z "$left" ] || { fail "run $run left $left"; break; }
  if [ -e /tmp/runs/passwd ]; then
    [ "$(stat -c %a /tmp/runs/passwd)" = 600 ] || fail "run $run: password file not 0600"
    ! grep -qF "$plain" /tmp/runs/passwd || fail "run $run: a plain password in the file"
  fi
  rm -f /tmp/runs/passwd
done

# The accounts survive a broker restart.
sim_broker_restart || fail "broker restart"
sim_pub Updater -t events/syslog -m again -q 1 || fail "Updater refused after a restart"

[ "$failures" = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "broker_accounts: all checks passed"

#!/usr/bin/env bash
# A sender from elsewhere reaches the device's broker over TLS with a named account of its own:
# mqtt-accounts adds the account (its password never shown), and the broker lets it in only
# with the right CA and password, and only to put chunks and read the replies and the status.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  source "$FWKIT_SRC/sim/lib.sh"
  tls=$(mktemp -d "${TMPDIR:-/tmp}/broker-tls.XXXXXX")
  trap 'rm -rf "$tls"' EXIT
  sim_make_test_ca "$tls"
  rm -f "$tls/ca.key"  # the device needs only its certificate and key
  "$FWKIT_SRC/sim/device" --build "$FWKIT_BUILD" --broker-tls "$tls" -- \
    bash "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" --inside
  exit
fi

source "$FWKIT_SRC/sim/lib.sh"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
log=/state/broker/broker.log

# The account: a generated password, written once, private, never in any output or log.
out=$(sim_broker_setup --sender build-server:/tmp/sender.pw 2>&1) || fail "setup: $out"
sim_broker_restart || fail "broker restart"
password=$(cat /tmp/sender.pw)
[ ${#password} = 48 ] || fail "generated password has ${#password} characters"
[ "$(stat -c %a /tmp/sender.pw)" = 600 ] || fail "password file is not 0600"
case $out in *"$password"*) fail "mqtt-accounts printed the password" ;; esac
grep -q "^build-server:\\$" /state/broker/passwd || fail "no hashed entry for build-server"
! grep -rqF "$password" /state/broker || fail "the password is in the broker's files"
# The same file serves the next run.
sim_broker_setup --sender build-server:/tmp/sender.pw 2>/dev/null || fail "second setup"
[ "$(cat /tmp/sender.pw)" = "$password" ] || fail "the password changed on the second run"
sim_broker_restart || fail "broker restart"

# Bad sender options are refused, with nothing written.
expect_exit() {  # STATUS DESCRIPTION ARG...
  local want=$1 what=$2 got=0
  shift 2
  mqtt-accounts --key /etc/mqtt/local-account.key "$@" >/dev/null 2>/tmp/err || got=$?
  [ "$got" = "$want" ] || fail "mqtt-accounts $what: exit $got, expected $want ($(cat /tmp/err))"
}
(umask 022 && echo correct-horse-battery-staple >/tmp/open.pw)
expect_exit 2 "a bad name" --acl /tmp/x.acl --sender 'a b:/tmp/pw'
expect_exit 2 "a module's suffix" --acl /tmp/x.acl --sender 'Updater_lcl:/tmp/pw'
expect_exit 2 "without a file" --acl /tmp/x.acl --sender 'remote'
expect_exit 2 "twice" --acl /tmp/x.acl --sender 'r:/tmp/a' --sender 'r:/tmp/b'
expect_exit 2 "alone" --sender 'r:/tmp/a'
expect_exit 1 "a password file others can read" --passwd /tmp/x.pw --sender 'r:/tmp/open.pw'
grep -q 'chmod 600' /tmp/err || fail "no advice for a readable password file: $(cat /tmp/err)"
if [ -e /tmp/x.pw ] || [ -e /tmp/x.acl ]; then fail "a refused run wrote a file"; fi

# Everything that reaches the chunk and status topics from here on, as the Updater sees it.
sim_sub Updater -i watcher -v -t updater/camera/chunk/put -t updater/camera/status \
  >/tmp/seen 2>&1 &
watcher=$!
sim_wait_for_log "$log" "watcher [0-9] updater/camera/status\$" 10 || fail "watcher not subscribed"

# Option folders for mosquitto's clients, as a sender elsewhere would keep them.
sim_make_test_ca /tmp/other-ca || fail "second CA"
options() {  # NAME CAFILE USER PASSWORD
  local dir=/tmp/opt-$1 client
  (umask 077 && mkdir -p "$dir")
  for client in mosquitto_pub mosquitto_sub; do
    printf -- '-h localhost\n-p 8883\n--cafile %s\n-u %s\n-P %s\n' "$2" "$3" "$4" >"$dir/$client"
  done
  echo "$dir"
}
# The device's CA certificate sits beside its server certificate in the bound folder.
good=$(options good /etc/mqtt/tls/ca.crt build-server "$password")
wrong_ca=$(options wrong-ca /tmp/other-ca/ca.crt build-server "$password")
# The password with its last digit changed: a generated one ends in 0 one time in 16.
other_digit=0
[ "${password: -1}" != 0 ] || other_digit=1
wrong_password=$(options wrong-password /etc/mqtt/tls/ca.crt build-server "${password%?}$other_digit")
unknown=$(options unknown /etc/mqtt/tls/ca.crt intruder "$password")
logger_password=$(sed -n 's/^-P //p' "$(sim_mqtt_config EventLogger)/mosquitto_pub")
logger=$(options logger /etc/mqtt/tls/ca.crt EventLogger_lcl "$logger_password")
chunk=(-t updater/camera/chunk/put -q 1 -V 5)

# Each refused case: the client's exit status and its message. STATUS "any" takes every
# failing status: mosquitto_pub ends a failed TLS handshake with 8 or 1, depending on when it
# notices.
refused() {  # DESCRIPTION STATUS MESSAGE OPTION_DIR ARG...
  local what=$1 want=$2 message=$3 dir=$4 got=0
  shift 4
  XDG_CONFIG_HOME=$dir mosquitto_pub "$@" >/tmp/out 2>&1 || got=$?
  if [ "$want" = any ] && [ "$got" != 0 ]; then want=$got; fi
  [ "$got" = "$want" ] || fail "$what: exit $got, expected $want: $(cat /tmp/out)"
  grep -qF "$message" /tmp/out || fail "$what: no '$message' in: $(cat /tmp/out)"
}
refused "another CA" any "A TLS error occurred" "$wrong_ca" "${chunk[@]}" -m wrong-ca
refused "a CA file that holds no CA" any "A TLS error occurred" "$good" --cafile /dev/null \
  "${chunk[@]}" -m no-ca
refused "a wrong password" 135 "Connection error: Not authorized" "$wrong_password" "${chunk[@]}" -m wrong-password
refused "an unknown user" 135 "Connection error: Not authorized" "$unknown" "${chunk[@]}" -m unknown
# Logged in, but not allowed: with MQTT 5 the broker answers the publication "Not authorized"
# (mosquitto_pub still exits 0 then) and drops it.
refused "a module that may not put chunks" 0 "Publish 1 failed: Not authorized" "$logger" \
  "${chunk[@]}" -m logger-chunk
refused "the sender on the status topic" 0 "Publish 1 failed: Not authorized" "$good" \
  -t updater/camera/status -q 1 -V 5 -m forged-status

# The sender's own rights: put a chunk and read the chunk topic (to find a retained chunk), read
# the replies and the status.
XDG_CONFIG_HOME=$good mosquitto_sub -i sender-reader -v -C 3 -W 10 -t updater/camera/status \
  -t updater/camera/chunk/response -t updater/camera/chunk/put >/tmp/sender-seen 2>&1 &
reader=$!
sim_wait_for_log "$log" "sender-reader [0-9] updater/camera/chunk/put\$" 10 || fail "reader"
XDG_CONFIG_HOME=$good mosquitto_pub "${chunk[@]}" -m sender-chunk >/tmp/out 2>&1 ||
  fail "the sender could not put a chunk: $(cat /tmp/out)"
grep -q . /tmp/out && fail "the sender's chunk was answered: $(cat /tmp/out)"
sim_pub Updater -t updater/camera/chunk/response -m reply -q 1 || fail "publish a reply"
sim_pub Updater -t updater/camera/status -m Success -q 1 || fail "publish the status"
wait "$reader" || fail "the sender read nothing: $(cat /tmp/sender-seen)"
[ "$(cat /tmp/sender-seen)" = "updater/camera/chunk/put sender-chunk
updater/camera/chunk/response reply
updater/camera/status Success" ] || fail "the sender read: $(cat /tmp/sender-seen)"

# Of all that, only the sender's chunk and the Updater's status reached the chunk and status
# topics.
sim_wait_for_log /tmp/seen "^updater/camera/status Success\$" 10 || fail "watcher missed Success"
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
[ "$(cat /tmp/seen)" = "updater/camera/chunk/put sender-chunk
updater/camera/status Success" ] || fail "the Updater's side saw: $(cat /tmp/seen)"

[ "$failures" = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "broker_tls: all checks passed"

#!/usr/bin/env bash
# The Updater against the real broker of the simulated device: it connects with its derived
# local account and subscribes its topics; with the broker down at start the reconnect cycle
# runs until the broker is up; without credentials it retries every 500 ms; after a broker
# restart it is connected again and messages flow. Why it cannot log in (no key file, a key
# that the broker's accounts were not made from, no broker) is logged once, at LOG_ERR.
# The scenarios run side by side, each in a device of its own.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
self=$here/$(basename "$0")

if [ "${1:-}" != --inside ]; then
  source "$FWKIT_SRC/sim/lib.sh"
  sim_run_scenarios "$self" connects_and_subscribes no_credentials wrong_key broker_down_at_start \
    broker_restart
  exit
fi

# ---- inside the device ----------------------------------------------------------------------
source "$FWKIT_SRC/sim/lib.sh"
scenario=$2
log=/state/updater.log
broker_log=/state/broker/broker.log
reconnect_line='Updater: [I] Reconnect to mqtt'
connect_line='Updater: [I] OnConnect'

fail() {
  echo "FAIL: $*" >&2
  [ -f "$log" ] && sed 's/^/  updater | /' "$log" >&2
  [ -f "$broker_log" ] && tail -n 30 "$broker_log" | sed 's/^/  broker  | /' >&2
  exit 1
}
now_ns() { date +%s%N; }
ms_since() { echo $((($(now_ns) - $1) / 1000000)); }
expect_within() {  # WHAT VALUE MIN MAX
  (($2 >= $3 && $2 <= $4)) || fail "$1: $2 ms, expected $3..$4 ms"
}
count() { grep -cxF -- "$2" "$1" 2>/dev/null || true; }
# Waits until FILE holds at least N lines equal to TEXT; status 1 after TIMEOUT_S seconds.
wait_for_count() {  # FILE TEXT N TIMEOUT_S
  local limit=$(($(now_ns) + $4 * 1000000000))
  until (($(count "$1" "$2") >= $3)); do
    (($(now_ns) < limit)) || { echo "fewer than $3 lines '$2' in $1 after $4 s" >&2; return 1; }
    sleep 0.05
  done
}
# Number of broker log lines that match the extended REGEX.
broker_count() { grep -cE -- "$1" "$broker_log" 2>/dev/null || true; }

start_updater() {  # [ENV-ASSIGNMENT...]
  sysready || fail "sysready"
  env "$@" Updater >"$log" 2>&1 &
  updater=$!
  started_ns=$(now_ns)
}
stop_updater() {
  kill -TERM "$updater"
  local status=0
  wait "$updater" || status=$?
  [ "$status" = 0 ] || fail "exit status $status, expected 0"
}

# The log holds exactly one "[E] " line, and it begins with TEXT.
expect_one_error() {  # TEXT
  local errors
  errors=$(grep -F '[E] ' "$log" || true)
  [ "$(grep -c . <<<"$errors")" = 1 ] || fail "expected one error line, got: $errors"
  [[ $errors == "Updater: $1"* ]] || fail "error line '$errors', expected '$1...'"
}

# The Updater's three topics, each subscribed once more since the broker started.
expect_subscriptions() {  # N
  local topic
  for topic in updater/camera/chunk/put updater/camera/chunk/response updater/camera/status; do
    [ "$(broker_count ": Updater 0 $topic\$")" = "$1" ] ||
      fail "broker log: $topic subscribed $(broker_count ": Updater 0 $topic\$") times, expected $1"
  done
}

# A chunk that is too short, sent as the image sender, must be answered on the status topic:
# the message reached the Updater and its reply reached the sender.
expect_messages_flow() {
  local reply=/state/status.$RANDOM before i
  before=$(broker_count ' 0 updater/camera/status$')
  sim_sub FirmwareSender -t updater/camera/status -C 1 -W 10 >"$reply" 2>&1 &
  local sub=$!
  # Publish only once the broker has the sender's subscription.
  for ((i = 0; i < 100; i++)); do
    (($(broker_count ' 0 updater/camera/status$') > before)) && break
    sleep 0.05
  done
  sim_pub FirmwareSender -t updater/camera/chunk/put -m short || fail "cannot publish the chunk"
  wait "$sub" || fail "no status reply: $(cat "$reply")"
  grep -q '^Error: ' "$reply" || fail "status reply '$(cat "$reply")', expected an error"
}

case $scenario in
  connects_and_subscribes)
    start_updater
    wait_for_count "$log" "$connect_line" 1 5 || fail "no connection"
    grep -qE "New client connected from .* as Updater \(.*u'Updater_lcl'\)" "$broker_log" ||
      fail "the broker did not see Updater with the account Updater_lcl"
    expect_subscriptions 1
    expect_messages_flow
    [ "$(count "$log" "$reconnect_line")" = 0 ] || fail "reconnected although the broker was up"
    stop_updater
    ;;
  no_credentials)
    # No key file, so no local account: a new attempt and a line every 500 ms.
    start_updater MQTT_LOCAL_ACCOUNT_KEY_FILE=/state/no-such-key
    wait_for_count "$log" "$reconnect_line" 1 5 || fail "no retry"
    first_ns=$(now_ns)
    wait_for_count "$log" "$reconnect_line" 5 5 || fail "fewer than 5 retries"
    expect_within "four retries" "$(ms_since "$first_ns")" 1900 3000
    [ "$(broker_count 'as Updater ')" = 0 ] || fail "connected without credentials"
    expect_one_error "[E] MQTT login: the local-account key file '/state/no-such-key': No such file or directory, so the Updater cannot log in"
    stop_updater
    ;;
  wrong_key)
    # A key that the broker's accounts were not made from: the broker refuses the login. The
    # cycle is as with no broker; the reason is logged once.
    head -c 32 /dev/urandom >/state/wrong-key
    start_updater MQTT_LOCAL_ACCOUNT_KEY_FILE=/state/wrong-key
    wait_for_count "$log" "$reconnect_line" 1 5 || fail "no reconnect cycle"
    first_ns=$(now_ns)
    # The third line comes after the second refusal.
    wait_for_count "$log" "$reconnect_line" 3 8 || fail "fewer than 3 reconnect lines"
    expect_within "second reconnect line" "$(ms_since "$first_ns")" 3800 6000
    (($(broker_count 'not authorised') >= 2)) || fail "the broker did not refuse two logins"
    [ "$(count "$log" "$connect_line")" = 0 ] || fail "connected with a wrong key"
    expect_one_error "[E] MQTT login: the broker at localhost:1883 refused 'Updater_lcl': not authorised (CONNACK 5). The local-account key '/state/wrong-key' is not the one the broker's accounts were made from"
    stop_updater
    ;;
  broker_down_at_start)
    # Connection refused: 500 ms later a close and a line, 4000 ms after that a new attempt and
    # a second line.
    sim_broker_stop || fail "cannot stop the broker"
    start_updater
    wait_for_count "$log" "$reconnect_line" 1 5 || fail "no reconnect cycle"
    expect_within "first reconnect line" "$(ms_since "$started_ns")" 400 3000
    first_ns=$(now_ns)
    wait_for_count "$log" "$reconnect_line" 2 8 || fail "no second reconnect line"
    expect_within "second reconnect line" "$(ms_since "$first_ns")" 3800 5500
    [ "$(count "$log" "$connect_line")" = 0 ] || fail "connected without a broker"
    expect_one_error "[E] MQTT login: no answer from the broker at localhost:1883"
    sim_broker_start || fail "cannot start the broker"
    broker_ns=$(now_ns)
    # Within one cycle of about 4.5 s.
    wait_for_count "$log" "$connect_line" 1 7 || fail "no connection once the broker was up"
    expect_within "connection after the broker start" "$(ms_since "$broker_ns")" 0 6000
    expect_subscriptions 1
    expect_messages_flow
    stop_updater
    ;;
  broker_restart)
    start_updater
    wait_for_count "$log" "$connect_line" 1 5 || fail "no connection"
    sim_broker_restart || fail "cannot restart the broker"
    wait_for_count "$log" "$connect_line" 2 12 || fail "not connected again after the restart"
    expect_subscriptions 2
    expect_messages_flow
    stop_updater
    ;;
  *) fail "unknown scenario $scenario" ;;
esac
echo "passed: $scenario"

# shellcheck shell=bash
# Helpers for scripts that run inside the simulated device (sim/device), and for the scripts
# that start devices on the host (sim/device, sim/vm, scripts/fleet, scripts/powercut,
# scripts/demo). Source it:
#   source "$FWKIT_SRC/sim/lib.sh"
#
#   sim_program NAME [HELP_COMMAND [FAILURE_STATUS]]
#                                  names the calling script for die and usage_error
#   die MESSAGE...                 "NAME: MESSAGE" on stderr, then exit FAILURE_STATUS (default 1)
#   usage_error MESSAGE...         "NAME: MESSAGE" and "Try 'HELP_COMMAND --help'." on stderr,
#                                  then exit 2
#   sim_broker_setup [OPTION...]   write the broker's accounts, ACL and config into /state/broker;
#                                  OPTIONs go to mqtt-accounts (e.g. --sender NAME:FILE), and a
#                                  TLS listener on localhost:8883 is added when sim/device got
#                                  --broker-tls (certificates in /etc/mqtt/tls)
#   sim_broker_start               start the broker and wait until it accepts connections
#   sim_broker_stop                stop the broker and wait until it is gone
#   sim_broker_restart             stop, then start
#   sim_broker_running             status 0 while the broker process runs
#   sim_wait_for_log FILE REGEX TIMEOUT_S
#                                  wait until a line of FILE matches the extended REGEX
#   sim_make_test_ca DIR [SAN...]  on the host: a test CA (DIR/ca.crt, ca.key) and a server
#                                  certificate it signed (DIR/server.crt, server.key) for
#                                  localhost, 127.0.0.1 and ::1 and each SAN ("IP:10.0.0.2")
#   sim_run_scenarios SCRIPT NAME...
#                                  on the host: run each scenario of SCRIPT in a device of its
#                                  own, side by side (see below)
#   sim_mqtt_config MODULE         print a folder holding mosquitto_pub/_sub/_rr option files
#                                  with MODULE's local account (see below)
#   sim_pub MODULE ARG...          mosquitto_pub as MODULE (e.g. sim_pub FirmwareSender -t T -m M)
#   sim_sub MODULE ARG...          mosquitto_sub as MODULE
#
# Credentials of the command-line clients: mosquitto_pub, mosquitto_sub and mosquitto_rr read
# their default options from $XDG_CONFIG_HOME/mosquitto_pub (and _sub, _rr). sim_mqtt_config
# has mqtt-accounts write the module's user name and password into such files (mode 0600, in a
# folder under /tmp that only the caller can read), so that a password never appears on a
# command line or in the output. Options given on the command line come in addition.

SIM_BROKER_DIR=${SIM_BROKER_DIR:-${FWKIT_STATE:-/state}/broker}
SIM_BROKER_PORT=1883
SIM_BROKER_TLS_PORT=8883
SIM_BROKER_TLS_DIR=/etc/mqtt/tls

SIM_PROGRAM=${0##*/}
SIM_HELP_COMMAND=$0
SIM_FAILURE_STATUS=1

sim_program() {  # NAME [HELP_COMMAND [FAILURE_STATUS]]
  SIM_PROGRAM=$1
  SIM_HELP_COMMAND=${2:-$0}
  SIM_FAILURE_STATUS=${3:-1}
}

die() {
  echo "$SIM_PROGRAM: $*" >&2
  exit "$SIM_FAILURE_STATUS"
}

usage_error() {
  echo "$SIM_PROGRAM: $*" >&2
  echo "Try '$SIM_HELP_COMMAND --help'." >&2
  exit 2
}

# Status 0 once a TCP connection to localhost:1883 succeeds.
sim__port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$SIM_BROKER_PORT") 2>/dev/null
}

sim__broker_pid() {
  local pid
  [ -r "$SIM_BROKER_DIR/broker.pid" ] || return 1
  read -r pid <"$SIM_BROKER_DIR/broker.pid" || [ -n "$pid" ] || return 1
  [ -n "$pid" ] && echo "$pid"
}

# Status 0 while PID is a live process (not a zombie).
sim__alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

sim_broker_running() {
  local pid
  pid=$(sim__broker_pid) && sim__alive "$pid"
}

# shellcheck disable=SC2120  # its options are optional
sim_broker_setup() {
  mkdir -p "$SIM_BROKER_DIR" || return 1
  mqtt-accounts --key /etc/mqtt/local-account.key \
    --passwd "$SIM_BROKER_DIR/passwd" --acl "$SIM_BROKER_DIR/acl" "$@" || return 1
  local user_line="" ipv6_line=""
  # As root, mosquitto would switch to the user "mosquitto", who cannot read these files.
  [ "$(id -u)" = 0 ] && user_line="user root"
  grep -qs ' lo$' /proc/net/if_inet6 && ipv6_line="listener 1883 ::1"
  sed -e "s|@BROKER_DIR@|$SIM_BROKER_DIR|g" -e "s|@USER_LINE@|$user_line|" \
      -e "s|@IPV6_LISTENER@|$ipv6_line|" \
      -e "s|@RETAIN_AVAILABLE@|${SIM_BROKER_RETAIN:-false}|" \
      "$FWKIT_SRC/sim/broker/mosquitto.conf.in" >"$SIM_BROKER_DIR/mosquitto.conf" || return 1
  # The same accounts over TLS, for senders that come from elsewhere.
  if [ -f "$SIM_BROKER_TLS_DIR/server.crt" ]; then
    {
      echo "listener $SIM_BROKER_TLS_PORT 127.0.0.1"
      echo "certfile $SIM_BROKER_TLS_DIR/server.crt"
      echo "keyfile $SIM_BROKER_TLS_DIR/server.key"
      echo "tls_version tlsv1.2"
    } >>"$SIM_BROKER_DIR/mosquitto.conf"
  fi
}

sim_broker_start() {
  if sim_broker_running; then
    echo "sim_broker_start: the broker is already running" >&2
    return 1
  fi
  rm -f "$SIM_BROKER_DIR/broker.pid"
  if ! mosquitto -d -c "$SIM_BROKER_DIR/mosquitto.conf" </dev/null >>"$SIM_BROKER_DIR/broker.log" 2>&1; then
    echo "sim_broker_start: mosquitto did not start; its log:" >&2
    tail -n 20 "$SIM_BROKER_DIR/broker.log" >&2 2>/dev/null
    return 1
  fi
  local i
  for ((i = 0; i < 200; i++)); do
    sim__port_open && return 0
    sleep 0.05
  done
  echo "sim_broker_start: the broker does not accept connections; its log:" >&2
  tail -n 20 "$SIM_BROKER_DIR/broker.log" >&2 2>/dev/null
  return 1
}

sim_broker_stop() {
  local pid i
  pid=$(sim__broker_pid) || return 0
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 200; i++)); do
    sim__alive "$pid" || break
    sleep 0.05
  done
  if sim__alive "$pid"; then
    kill -KILL "$pid" 2>/dev/null
    sleep 0.1
  fi
  rm -f "$SIM_BROKER_DIR/broker.pid"
  for ((i = 0; i < 100; i++)); do
    sim__port_open || return 0
    sleep 0.05
  done
  echo "sim_broker_stop: port $SIM_BROKER_PORT still open" >&2
  return 1
}

sim_broker_restart() {
  sim_broker_stop && sim_broker_start
}

sim_wait_for_log() {
  local file=$1 regex=$2 timeout=$3
  local start_ns now_ns limit_ns
  start_ns=$(date +%s%N)
  limit_ns=$(awk -v t="$timeout" 'BEGIN { printf "%.0f", t * 1e9 }')
  while :; do
    if [ -f "$file" ] && grep -Eq -- "$regex" "$file"; then
      return 0
    fi
    now_ns=$(date +%s%N)
    if (( now_ns - start_ns >= limit_ns )); then
      echo "sim_wait_for_log: no line matching '$regex' in $file after ${timeout}s" >&2
      [ -f "$file" ] && tail -n 10 "$file" | sed 's/^/  | /' >&2
      return 1
    fi
    sleep 0.05
  done
}

sim_mqtt_config() {
  local module=$1 dir
  dir=/tmp/fwkit-mqtt-$(id -u)/$module
  if [ ! -s "$dir/mosquitto_rr" ]; then
    (umask 077 && mkdir -p "$dir") || return 1
    # Each file is written under a temporary name and renamed into place, so that clients
    # started side by side never read a half-written one.
    mqtt-accounts --key /etc/mqtt/local-account.key --client-config "$dir" \
      --module "$module" || return 1
  fi
  echo "$dir"
}

sim_pub() {
  local module=$1 dir
  shift
  dir=$(sim_mqtt_config "$module") || return 1
  XDG_CONFIG_HOME=$dir mosquitto_pub "$@"
}

sim_sub() {
  local module=$1 dir
  shift
  dir=$(sim_mqtt_config "$module") || return 1
  XDG_CONFIG_HOME=$dir mosquitto_sub "$@"
}

sim_make_test_ca() {  # DIR [SAN...]
  local dir=$1 san="DNS:localhost,IP:127.0.0.1,IP:::1" extra
  shift
  for extra in "$@"; do san+=",$extra"; done
  mkdir -p "$dir" || return 1
  (
    set -e
    umask 077
    cd "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj "/CN=fwkit test CA $RANDOM" -keyout ca.key -out ca.crt \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
      -keyout server.key -out server.csr
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
      "$san" >server.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.crt
    rm -f server.csr server.ext ca.srl
    chmod 644 ca.crt server.crt
  ) >/dev/null 2>&1 || { echo "sim_make_test_ca: openssl failed in $dir" >&2; return 1; }
}

# On the host: runs `bash SCRIPT --inside NAME` in a device of its own for every NAME, in
# parallel; device options for a scenario come from the function device_options NAME (one
# option or argument per line) if the script defines it. Prints ok/FAIL per scenario (with the log of a failure); status 1 if any
# failed.
sim_run_scenarios() {  # SCRIPT NAME...
  local script=$1 out status=0 i
  shift
  out=$(mktemp -d "${TMPDIR:-/tmp}/scenarios.XXXXXX")
  local pids=() names=()
  for name in "$@"; do
    local opts=()
    if declare -F device_options >/dev/null; then
      mapfile -t opts < <(device_options "$name")
    fi
    "$FWKIT_SRC/sim/device" --build "$FWKIT_BUILD" ${opts[@]+"${opts[@]}"} -- \
      bash "$script" --inside "$name" >"$out/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "ok   ${names[$i]}"
    else
      echo "FAIL ${names[$i]}:"
      sed 's/^/    /' "$out/${names[$i]}.log"
      status=1
    fi
  done
  rm -rf "$out"
  return $status
}

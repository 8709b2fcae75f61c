# shellcheck shell=bash
# Shared by the update_*.test.sh scripts (source "$(dirname "$0")/update_common.sh"; it sources
# sim/lib.sh): the preamble that runs a script's scenarios, and helpers for use inside a device.
# shellcheck source=../lib.sh
source "$FWKIT_SRC/sim/lib.sh"

# The preamble of every update_*.test.sh, called with the script's arguments, "--" and its
# scenario names. On the host it runs each scenario in a device of its own, side by side
# (sim_run_scenarios; the script's device_options function, if any, gives each its sim/device
# options) and exits with their outcome. Inside a device (the script called as
# "SCRIPT --inside NAME") it sets `scenario` to NAME and `work` to /state/work (created), and
# makes any failing command fail the scenario with its line.
update_scenarios() {  # SCRIPT-ARG... -- NAME...
  local args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    args+=("$1")
    shift
  done
  shift
  if [ "${args[0]:-}" != --inside ]; then
    sim_run_scenarios "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$@"
    exit
  fi
  # shellcheck disable=SC2034  # read by the script
  scenario=${args[1]}
  work=/state/work
  mkdir -p "$work"
  trap 'fail "line $LINENO: $BASH_COMMAND"' ERR
}

# ---- inside a device --------------------------------------------------------------------------
UPDATER_LOG=/state/updater.log
BROKER_LOG=/state/broker/broker.log
STATUS_LOG=/state/status.log      # one line per status text
RESPONSE_LOG=/state/response.log  # one line per reply, payload in uppercase hex
PUT_LOG=/state/put.log            # one line per chunk published, its length in bytes
PUT=updater/camera/chunk/put
RESPONSE=updater/camera/chunk/response
STATUS=updater/camera/status
# The block size and the partition size (used by the scripts that source this file), from the
# build's device-layout.sh (the wire format's).
# shellcheck source=/dev/null
source "$FWKIT_BUILD/device-layout.sh"
# shellcheck disable=SC2034
BLOCK=$LAYOUT_BLOCK
# shellcheck disable=SC2034
PARTITION=$LAYOUT_FALLBACK_SIZE
# The index of the last block of an image (the one that a sender marks as the last chunk).
# shellcheck disable=SC2034
LAST_BLOCK=$((PARTITION / BLOCK - 1))
# The update counter that a refused image leaves in the fallback: one below the current
# header's (LAYOUT_CURRENT_COUNTER; an update stamps LAYOUT_STAMPED_COUNTER).
# shellcheck disable=SC2034
UNMARKED_COUNTER=$((LAYOUT_CURRENT_COUNTER - 1))

fail() {
  echo "FAIL: $*" >&2
  [ -f "$UPDATER_LOG" ] && tail -n 40 "$UPDATER_LOG" | sed 's/^/  updater | /' >&2
  [ -f "$STATUS_LOG" ] && sed 's/^/  status  | /' "$STATUS_LOG" >&2
  [ -f "$RESPONSE_LOG" ] && head -n 5 "$RESPONSE_LOG" | cut -c1-100 | sed 's/^/  replies | /' >&2
  exit 1
}

broker_count() { grep -cE -- "$1" "$BROKER_LOG" 2>/dev/null || true; }

# Waits until the broker log has at least N lines matching REGEX.
wait_broker_count() {  # REGEX N TIMEOUT_S
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    (($(broker_count "$1") >= $2)) && return 0
    sleep 0.05
  done
  fail "broker log: fewer than $2 lines matching '$1' after $3 s"
}

# Starts the Updater in the background (pid in $updater) once the marker is there, and waits
# until the broker has its subscription of the put topic.
start_updater() {
  local before
  before=$(broker_count ": Updater 0 $PUT\$")
  sysready || fail "sysready"
  Updater >>"$UPDATER_LOG" 2>&1 &
  # shellcheck disable=SC2034  # read by the scripts that source this file
  updater=$!
  wait_broker_count ": Updater 0 $PUT\$" $((before + 1)) 60
}

# Records every status text and reply that the image sender can read, until the device ends.
start_listeners() {
  # Write the client's option files once, before two clients read them at the same time.
  sim_mqtt_config FirmwareSender >/dev/null || fail "no client configuration"
  sim_sub FirmwareSender -i test-status -t "$STATUS" >"$STATUS_LOG" 2>&1 &
  sim_sub FirmwareSender -i test-response -t "$RESPONSE" -F '%X' >"$RESPONSE_LOG" 2>&1 &
  wait_broker_count ": test-status 0 $STATUS\$" 1 20
  wait_broker_count ": test-response 0 $RESPONSE\$" 1 20
}

# Records the length of every message on the chunk topic, as the Updater's account reads it.
start_put_watcher() {
  sim_mqtt_config Updater >/dev/null || fail "no client configuration"
  sim_sub Updater -i test-put -t "$PUT" -F '%l' >"$PUT_LOG" 2>&1 &
  wait_broker_count ": test-put 0 $PUT\$" 1 20
}

# Waits until FILE has at least N lines.
wait_lines() {  # FILE N TIMEOUT_S
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    (($(wc -l <"$1") >= $2)) && return 0
    sleep 0.05
  done
  fail "$1: fewer than $2 lines after $3 s: $(cat "$1")"
}

# Writes a chunk payload: the header with FLAGS, block INDEX and the data length field
# DATALENGTH (which may differ from the data), then DATAFILE (make-chunk, from the wire format).
make_chunk() {  # OUT FLAGS INDEX DATALENGTH DATAFILE
  $FWKIT_RUN "$FWKIT_BUILD/sim/make-chunk" "$@" || fail "make-chunk $*"
}

# Publishes FILE on the put topic as the image sender.
publish_chunk() {  # FILE
  sim_pub FirmwareSender -t "$PUT" -f "$1" || fail "cannot publish $1"
}

# Writes the chunk that carries block N of IMAGE (an image file or a partition), with FLAGS
# (2 marks the last chunk).
make_block_chunk() {  # OUT IMAGE N FLAGS
  dd if="$2" of="$1.data" bs="$BLOCK" skip="$3" count=1 status=none
  make_chunk "$1" "$4" "$3" "$BLOCK" "$1.data"
}

# Expects the one status text TEXT on the status topic (see start_listeners) since the status
# log was emptied; WHAT names what was sent, for the failure.
expect_status_text() {  # TEXT WHAT
  wait_lines "$STATUS_LOG" 1 20
  sleep 0.5  # a second status would be one too many
  [ "$(tr -d '\0' <"$STATUS_LOG")" = "$1" ] ||
    fail "status texts for $2: $(cat -v "$STATUS_LOG")"
}

# Publishes the chunk FILE and expects the one status text TEXT.
publish_for_status() {  # FILE TEXT
  : >"$STATUS_LOG"
  publish_chunk "$1"
  expect_status_text "$2" "$1"
}

# Writes the current firmware's header, of VERSION with the update counter
# LAYOUT_CURRENT_COUNTER, into the header partition.
write_current_header() {  # VERSION
  fwimage header --version "$1" --counter "$LAYOUT_CURRENT_COUNTER" -o /dev/mmcblk0p2 >/dev/null ||
    fail "fwimage header --version $1"
}

# Writes the update counter COUNTER into block 0 of FILE (32-bit little-endian), as the
# Updater stamps it.
stamp_counter() {  # FILE COUNTER
  local i bytes=""
  for ((i = 0; i < 4; i++)); do bytes+=$(printf '\\%03o' $(($2 >> (8 * i) & 255))); done
  printf '%b' "$bytes" |
    dd of="$1" bs=1 seek="$LAYOUT_UPDATE_COUNTER_OFFSET" conv=notrunc status=none
}

# The update counter in block 0 of the fallback partition.
counter() { fwimage info --json /dev/mmcblk0p3 | jq -r .update_counter; }
expect_counter() {  # VALUE WHAT
  [ "$(counter)" = "$1" ] || fail "$2: update counter $(counter), expected $1"
}
# Status 0 if the fallback partition's CRC-64 matches its header.
verifies() { [ "$(fwimage info --json /dev/mmcblk0p3 | jq -r .crc64)" = match ]; }

# Checks that the partition equals IMAGE (with an update counter of 0) except for its update
# counter, which holds COUNTER (a small number: one byte differs).
expect_partition_is_image() {  # IMAGE COUNTER
  local diff
  diff=$(cmp -l "$1" /dev/mmcblk0p3 || true)
  # cmp counts bytes from 1.
  [ "$diff" = "$(printf '%8d %3o %3o' $((LAYOUT_UPDATE_COUNTER_OFFSET + 1)) 0 "$2")" ] ||
    fail "partition differs from the image other than in the counter: $(head -c 400 <<<"$diff")"
}

# A payload of N deterministic bytes: numbered text lines, so every block differs.
# Runs fwsend ARG... (its output in $work/fwsend.out) and fails unless it exits STATUS. The
# command is the script's array `send` when it has one, else plain fwsend.
run_send() {  # STATUS ARG...
  local want=$1 status=0 fwsend_argv=(fwsend)
  shift
  [ -z "${send+x}" ] || fwsend_argv=("${send[@]}")
  "${fwsend_argv[@]}" "$@" >"$work/fwsend.out" 2>&1 || status=$?
  [ "$status" = "$want" ] || fail "fwsend $*: exit $status, expected $want: $(cat "$work/fwsend.out")"
}
expect_out() { grep -qF -- "$1" "$work/fwsend.out" || fail "no '$1' in: $(cat "$work/fwsend.out")"; }
# How many blocks the Updater has written; waits until it has written N.
burns() { grep -c 'burn offset' "$UPDATER_LOG" || true; }
wait_burns() {  # N
  local i
  for ((i = 0; i < 400; i++)); do
    (($(burns) >= $1)) && return 0
    sleep 0.05
  done
  fail "fewer than $1 blocks written"
}

make_payload() {  # OUT N
  seq -f 'sample payload line %09g' 1 $(($2 / 30 + 1)) >"$1" && truncate -s "$2" "$1"
}

# Sends IMAGE with the script's array `send` when it has one (fwsend and its options), else
# plain fwsend (further options after TEXT), and expects fwsend's exit STATUS and the one
# status text TEXT on the status topic (see start_listeners).
update() {  # IMAGE STATUS TEXT [fwsend option...]
  local image=$1 want=$2 text=$3 status=0 fwsend_argv=(fwsend)
  shift 3
  [ -z "${send+x}" ] || fwsend_argv=("${send[@]}")
  : >"$STATUS_LOG"
  "${fwsend_argv[@]}" "$@" "$image" >"$work/fwsend.out" 2>&1 || status=$?
  [ "$status" = "$want" ] ||
    fail "fwsend $image: exit $status, expected $want: $(cat "$work/fwsend.out")"
  expect_status_text "$text" "$image"
}

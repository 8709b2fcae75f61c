#!/usr/bin/env bash
# fwsend against the real broker as mosquitto_pub's users know it: a TLS listener beside the
# device's plain one (a test CA made here with openssl), a named sender account with a password
# of its own and an ACL that allows only the chunk protocol's topics. The right CA and password
# end in "Success"; a wrong CA, a wrong password and an account that may not publish on the
# chunk topic each end in a clear error with nothing written; the options of old (-h as help,
# --key as the account key) are usage errors that name the new spelling. On the device, an
# image older than the running firmware is refused (a file and a stream) unless
# --allow-older, and one of the running version is named so. --json after Ctrl-C in the
# middle of a stream gives the time so far. A broker that drops the
# connection at every chunk ends the run after --retries tries, with a backoff between them.
# A second sender while an update is going on is refused before it sends anything, and the
# first one finishes. TLS and log-in failures name their cause: an unreadable CA file, TLS on
# one side only, a missing and a wrong password. A downgrade on purpose names both settings it
# needs (--allow-older, and the device's allow-downgrade file with a firmware key) and, with
# both, installs the older image. A fallback partition of another size than an image's is
# refused before anything is sent.
set -euo pipefail
# shellcheck source=update_common.sh
source "$(dirname "$0")/update_common.sh"

# The TLS scenario's device gets a test CA made here on the host.
# The downgrade scenario's device gets a firmware key made here, its private key in the state.
if [ "${1:-}" != --inside ]; then
  source "$FWKIT_SRC/sim/lib.sh"
  tls_dir=$(mktemp -d "${TMPDIR:-/tmp}/fwsend-tls.XXXXXX")
  state_dir=$(mktemp -d "${TMPDIR:-/tmp}/fwsend-state.XXXXXX")
  trap 'rm -rf "$tls_dir" "$state_dir"' EXIT
  sim_make_test_ca "$tls_dir"
  rm -f "$tls_dir/ca.key"
  # Made with openssl here on the host, where the build's programs may not run (armhf).
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$state_dir/key" 2>/dev/null) ||
    { echo "openssl genpkey failed" >&2; exit 1; }
  openssl pkey -in "$state_dir/key" -pubout -out "$state_dir/key.pub" 2>/dev/null ||
    { echo "openssl pkey failed" >&2; exit 1; }
  device_options() {
    case $1 in
      tls) printf '%s\n' --broker-tls "$tls_dir" ;;
      downgrade) printf '%s\n' --state "$state_dir" --firmware-key "$state_dir/key.pub" \
        --allow-downgrade ;;
      short_fallback) printf '%s\n' --fallback-size $((100 * 65536)) ;;
    esac
  }
fi
update_scenarios "$@" -- tls cli older downgrade short_fallback json dropping two_senders
write_current_header 1.04.0
make_payload "$work/payload" 1000000
fwimage build --payload "$work/payload" --version 1.05.2 -o "$work/image" >/dev/null ||
  fail "fwimage build"

case $scenario in
  tls)
    # The device's broker with its TLS listener (sim/device --broker-tls), a sender account
    # of mqtt-accounts, and by hand one that may only read the protocol's answers.
    cafile=/etc/mqtt/tls/ca.crt
    [ -f "$cafile" ] || fail "no test CA in the device"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj /CN=other-ca -keyout "$work/other-ca.key" -out "$work/other-ca.pem" 2>/dev/null ||
      fail "openssl"
    (umask 077 && printf 's3cret-pass-of-a-sender\n' >"$work/pw")
    sim_broker_setup --sender "sender:$work/pw" >/dev/null || fail "broker setup"
    mosquitto_passwd -b "$SIM_BROKER_DIR/passwd" reader 'r3ader' || fail "mosquitto_passwd"
    printf '\nuser reader\ntopic read %s\ntopic read %s\n' "$RESPONSE" "$STATUS" \
      >>"$SIM_BROKER_DIR/acl"
    sim_broker_restart || fail "broker restart"
    start_updater
    start_listeners
    tls=(-h localhost --cafile "$cafile" --timeout 20 --final-timeout 300)

    # A wrong CA, a wrong password: refused before anything is sent.
    run_send 1 -h localhost --cafile "$work/other-ca.pem" -u sender --pw-file "$work/pw" \
      "$work/image"
    expect_out 'TLS handshake failed'
    expect_out 'nothing was sent'
    run_send 1 "${tls[@]}" -u sender -P wrong "$work/image"
    expect_out 'refused the account sender: Connection Refused: not authorised (the password given is wrong'
    expect_out 'nothing was sent'
    # Each cause named, nothing sent.
    while IFS='|' read -r args expected; do
      read -ra argv <<<"$args"
      run_send 1 --connect-timeout 2 "${argv[@]}" "$work/image"
      expect_out "$expected"
      expect_out 'nothing was sent'
      ! grep -q '\.;' "$work/fwsend.out" || fail "doubled punctuation: $(cat "$work/fwsend.out")"
    done <<EOF
--cafile /nonexist.crt|cannot read the file /nonexist.crt of --cafile: No such file or directory
--cafile $cafile -p 1883|is port 1883 the broker's TLS listener
-p 8883|is port 8883 a TLS listener? (then give --cafile or --capath
-u sender|refused the account sender: Connection Refused: not authorised: no password was given (-P or --pw-file)
-h no-such-host.invalid|Lookup error (the host name -h cannot be looked up)
EOF
    # An account without the right to publish chunks: the broker drops them, nothing is written.
    run_send 1 "${tls[@]}" --timeout 1 --retries 1 -u reader -P r3ader "$work/image"
    expect_out 'no reply within'
    expect_out 'ACL must allow updater/camera/chunk/put'
    [ "$(burns)" = 0 ] || fail "blocks were written: $(burns)"
    [ ! -s "$STATUS_LOG" ] || fail "status texts: $(cat "$STATUS_LOG")"

    # The right CA and password: a whole update over TLS, with the port's TLS default.
    run_send 0 "${tls[@]}" -u sender --pw-file "$work/pw" --json --full "$work/image"
    expect_out 'fwsend: Success: 227 blocks sent'
    grep -q ': New client connected from 127.0.0.1:[0-9]* as .* (p2, c1, k10, u.sender.)' \
      "$BROKER_LOG" || fail "no TLS log-in as sender: $(grep -i sender "$BROKER_LOG")"
    wait_lines "$STATUS_LOG" 1 20
    [ "$(cat "$STATUS_LOG")" = Success ] || fail "status texts: $(cat "$STATUS_LOG")"
    expect_partition_is_image "$work/image" "$LAYOUT_STAMPED_COUNTER"
    ;;

  cli)
    # The spellings of old, each a usage error that says what to write instead.
    while IFS='|' read -r args expected; do
      read -ra argv <<<"$args"
      run_send 2 "${argv[@]}"
      expect_out "$expected"
    done <<EOF
-h|-h is --host; help is --help
--key /etc/mqtt/local-account.key $work/image|now --account-key FILE
-P secret $work/image|needs a user name (-u)
-u a -P b --pw-file /dev/null $work/image|not both
-xq $work/image|unknown option '-x'
EOF
    # The local account key under its new name, and -h HOST -p PORT.
    start_updater
    run_send 0 --account-key /etc/mqtt/local-account.key -h 127.0.0.1 -p 1883 --quiet \
      "$work/image"
    run_send 0 --help
    expect_out 'Usage: fwsend'
    ;;
  older)
    start_updater
    for version in 1.03.9 1.04.0; do
      fwimage build --payload "$work/payload" --version "$version" -o "$work/$version" \
        >/dev/null || fail "fwimage build $version"
    done
    run_send 1 --json "$work/1.03.9"
    expect_out 'the image is version 1.03.9, older than the running 1.04.0: not sent'
    expect_out '"result":"refused"'
    run_send 1 - <"$work/1.03.9"
    expect_out 'older than the running 1.04.0'
    expect_out 'nothing was sent'
    [ "$(burns)" = 0 ] || fail "blocks were written: $(burns)"
    run_send 0 --allow-older - <"$work/1.03.9"
    expect_out 'older than the running 1.04.0; sending it (--allow-older)'
    run_send 0 "$work/1.04.0"
    expect_out 'the image is version 1.04.0, the version already running'
    # Another host's broker: this device's version says nothing about the receiver.
    run_send 1 -h 127.0.0.2 --connect-timeout 0 "$work/1.03.9"
    ! grep -q 'older than' "$work/fwsend.out" || fail "compared with this device: $(cat "$work/fwsend.out")"
    ;;
  downgrade)
    # A firmware key (/etc/updater/firmware.pub) and /etc/updater/allow-downgrade, from
    # sim/device; the private key is in the state.
    [ -f /etc/updater/allow-downgrade ] || fail "no allow-downgrade file"
    start_updater
    fwimage build --payload "$work/payload" --version 1.03.9 --sign /state/key -o "$work/old" \
      >/dev/null || fail "fwimage build"
    # Without the file, both settings are named at once, before anything is sent.
    UPDATER_ALLOW_DOWNGRADE_FILE=$work/none run_send 1 "$work/old"
    expect_out "older than the running 1.04.0: not sent; a downgrade on purpose needs --allow-older here and the file $work/none on the device while it is sent (this device checks firmware signatures"
    UPDATER_ALLOW_DOWNGRADE_FILE=$work/none run_send 0 --dry-run --allow-older "$work/old"
    expect_out "sending it (--allow-older), but this device checks firmware signatures and refuses it at block 0 unless the file $work/none exists"
    [ "$(burns)" = 0 ] || fail "blocks were written: $(burns)"
    # With the file of sim/device --allow-downgrade, --allow-older alone is missing, then done.
    run_send 1 "$work/old"
    expect_out 'a downgrade on purpose needs --allow-older here and the file /etc/updater/allow-downgrade on the device, which exists'
    run_send 0 --allow-older "$work/old"
    expect_out 'fwsend: Success'
    grep -qF "allowed by '/etc/updater/allow-downgrade'" "$UPDATER_LOG" || fail "not allowed by the file"
    ;;
  short_fallback)
    start_updater
    for args in "$work/image" - "--dry-run $work/image"; do
      read -ra argv <<<"$args"
      run_send 1 --json "${argv[@]}" <"$work/image"
      expect_out "fwsend: the device's fallback partition /dev/mmcblk0p3 (fallback= in /proc/cmdline) is $((100 * 65536)) bytes, not the 14876672 bytes of a firmware image"
      expect_out 'nothing was sent'
      expect_out '"result":"refused"'
    done
    [ "$(burns)" = 0 ] || fail "blocks were written: $(burns)"
    ;;
  json)
    # Each path's object is in json_output.test.sh; here what needs a transfer under way.
    # No Updater runs: the dry run says what it could not check.
    run_send 0 --dry-run "$work/image"
    expect_out "not checked: whether the Updater listens"
    expect_out "the log-in as FirmwareSender_lcl"
    # Ctrl-C in the middle of a stream: the time so far, never negative.
    start_updater
    mkfifo "$work/pipe"
    { head -c $((4 * BLOCK)) "$work/image"; sleep 30; } >"$work/pipe" &
    feeder=$!
    fwsend --json - <"$work/pipe" >"$work/json" 2>"$work/fwsend.out" &
    sender=$!
    wait_lines "$UPDATER_LOG" 1 20
    for ((i = 0; i < 100; i++)); do
      [ "$(burns)" -ge 3 ] && break
      sleep 0.05
    done
    sleep 0.3
    kill -INT "$sender"
    status=0
    wait "$sender" || status=$?
    kill "$feeder" || true
    [ "$status" = 130 ] || fail "fwsend after Ctrl-C: exit $status: $(cat "$work/fwsend.out")"
    grep -q '^{"schema_version":3,"result":"interrupted","exit_status":130,.*"transfer_s":[0-9]' \
      "$work/json" || fail "after Ctrl-C: $(cat "$work/json")"
    grep -q '"transfer_s":0[,.]0*,' "$work/json" && fail "no transfer time: $(cat "$work/json")"
    ;;
  dropping)
    # Every chunk is larger than the broker takes: it closes the connection each time.
    echo 'max_packet_size 60000' >>"$SIM_BROKER_DIR/mosquitto.conf"
    sim_broker_restart || fail "broker restart"
    start_updater
    before=$(broker_count 'New client connected.*u.FirmwareSender')
    run_send 1 --retries 2 "$work/image"
    expect_out 'block 0: the broker connection was lost after each of its 3 sends; gave up'
    expect_out 'message_size_limit'
    ! grep -q -- '--from-block' "$work/fwsend.out" || fail "a resume offered: $(cat "$work/fwsend.out")"
    connections=$(($(broker_count 'New client connected.*u.FirmwareSender') - before))
    ((connections == 3)) || fail "$connections connections, expected 3"
    ;;
  two_senders)
    fwimage build --payload "$work/payload" --version 1.05.3 -o "$work/other" >/dev/null ||
      fail "fwimage build"
    start_updater
    start_listeners
    # A stream of 20 blocks a second keeps chunks of the first update passing while the
    # second sender starts.
    mkfifo "$work/pipe"
    for ((i = 0; i <= LAST_BLOCK; i++)); do
      dd if="$work/image" bs="$BLOCK" skip="$i" count=1 status=none
      sleep 0.05
    done >"$work/pipe" &
    fwsend - <"$work/pipe" >"$work/a.out" 2>&1 &
    a=$!
    wait_burns 3
    for dry in --dry-run ""; do
      # shellcheck disable=SC2086  # an empty $dry is no word
      run_send 1 --json $dry "$work/other"
      expect_out 'another update is going on: '
      expect_out 'nothing was sent'
      expect_out '"result":"refused"'
      ! grep -q -- '--from-block' "$work/fwsend.out" || fail "a resume offered: $(cat "$work/fwsend.out")"
    done
    status=0
    wait "$a" || status=$?
    [ "$status" = 0 ] || fail "the first sender: exit $status: $(cat "$work/a.out")"
    wait_lines "$STATUS_LOG" 1 20
    [ "$(cat "$STATUS_LOG")" = Success ] || fail "status texts: $(cat "$STATUS_LOG")"
    expect_partition_is_image "$work/image" "$LAYOUT_STAMPED_COUNTER"
    ;;
esac
echo "scenario $scenario passed"

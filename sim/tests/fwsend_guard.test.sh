#!/usr/bin/env bash
# What fwsend guards against. Secrets: a password given with -P, and the password in a URL's
# user information, appear nowhere in its output (text, progress, --json, errors, the carry-on
# command after SIGTERM or Ctrl-C), nor in the process list; a password sent to another host
# without TLS is warned of. Stalls: standard input that stops sending, and a server that
# trickles a byte now and then, end the run after --stall-timeout with the command that
# carries on. Retained messages: on a broker that keeps them, a retained message on the chunk
# or the status topic makes fwsend refuse to send, with the commands that clear it; once they
# are cleared it sends.
set -euo pipefail
# shellcheck source=update_common.sh
source "$(dirname "$0")/update_common.sh"

update_scenarios "$@" -- secrets stall retained
write_current_header 1.04.0
make_payload "$work/payload" 1000000
fwimage build --payload "$work/payload" --version 1.05.2 -o "$work/image" >/dev/null ||
  fail "fwimage build"

# Fails when SECRET appears in any of the FILEs.
no_secret() {  # SECRET FILE...
  local secret=$1 file
  shift
  for file in "$@"; do
    ! grep -qF -- "$secret" "$file" || fail "$file shows the secret: $(cat "$file")"
  done
}
# Feeds the first BYTES of the image into the FIFO $work/pipe, then nothing for a long while
# (pid in $feeder).
stalling_feeder() {  # BYTES
  rm -f "$work/pipe"
  mkfifo "$work/pipe"
  { head -c "$1" "$work/image"; exec sleep 600; } >"$work/pipe" &
  feeder=$!
}
# Starts lighttpd on 127.0.0.1:8080 serving $work at KBPS kB/s; it ends with the device.
start_http() {  # KBPS
  local conf=$work/lighttpd.conf i
  printf '%s\n' "server.document-root = \"$work\"" 'server.bind = "127.0.0.1"' \
    'server.port = 8080' "server.errorlog = \"$work/lighttpd.log\"" \
    'mimetype.assign = ( "" => "application/octet-stream" )' \
    "connection.kbytes-per-second = $1" >"$conf"
  lighttpd -D -f "$conf" &
  for ((i = 0; i < 200; i++)); do
    (: </dev/tcp/127.0.0.1/8080) 2>/dev/null && return 0
    sleep 0.05
  done
  fail "lighttpd did not start: $(cat "$work/lighttpd.log" 2>/dev/null)"
}

case $scenario in
  secrets)
    pw='s3cret-pass-of-a-sender'
    (umask 077 && printf '%s\n' "$pw" >"$work/pw")
    sim_broker_setup --sender "sender:$work/pw" >/dev/null || fail "broker setup"
    sim_broker_restart || fail "broker restart"
    start_updater

    # -P on the command line, SIGTERM in the middle: the carry-on command has a placeholder.
    stalling_feeder $((4 * BLOCK))
    fwsend --json -u sender -P "$pw" - <"$work/pipe" >"$work/json" 2>"$work/fwsend.out" &
    sender=$!
    wait_burns 3
    # Under an emulator (FWKIT_RUN, the armhf build) the process list shows the emulator's
    # own arguments, which the program cannot rewrite; on the device it is fwsend's.
    [ -n "${FWKIT_RUN:-}" ] || no_secret "$pw" "/proc/$sender/cmdline"
    kill -TERM "$sender"
    status=0
    wait "$sender" || status=$?
    kill "$feeder" || true
    [ "$status" = 143 ] || fail "fwsend after SIGTERM: exit $status: $(cat "$work/fwsend.out")"
    expect_out 'fwsend --json -u sender -P PASSWORD --from-block '
    expect_out 'PASSWORD stands for the account'"'"'s password; --pw-file FILE'
    no_secret "$pw" "$work/fwsend.out" "$work/json"
    # The spellings -PVALUE and --pw=VALUE, in the command that carries on after a stall.
    for form in "-P$pw|-P PASSWORD" "--pw=$pw|--pw PASSWORD"; do
      stalling_feeder $((2 * BLOCK))
      run_send 1 --stall-timeout 1 -u sender "${form%|*}" - <"$work/pipe"
      kill "$feeder" || true
      expect_out "  fwsend --stall-timeout 1 -u sender ${form#*|} --from-block "
      no_secret "$pw" "$work/fwsend.out"
    done

    # Another host's broker without TLS: a warning, and still no password.
    run_send 1 -h 127.0.0.2 --connect-timeout 0 -u sender -P "$pw" --dry-run "$work/image"
    expect_out 'fwsend: warning: the password of the account sender travels in clear to the broker at 127.0.0.2'
    no_secret "$pw" "$work/fwsend.out"
    run_send 0 -u sender --pw-file "$work/pw" --dry-run "$work/image"
    ! grep -q 'travels in clear' "$work/fwsend.out" || fail "warned for localhost"

    # A URL with a password: masked in every line, the carry-on command and --json.
    upw='url-s3cret'
    start_http 2000
    run_send 1 --json "http://fetcher:$upw@127.0.0.1:8080/missing"
    expect_out 'http://fetcher:***@127.0.0.1:8080/missing: the server has no such file'
    expect_out '"image":"http://fetcher:***@127.0.0.1:8080/missing"'
    no_secret "$upw" "$work/fwsend.out"
    fwsend --json "http://fetcher:$upw@127.0.0.1:8080/image" >"$work/json" \
      2>"$work/fwsend.out" &
    sender=$!
    wait_burns $(($(burns) + 3))
    kill -INT "$sender"
    status=0
    wait "$sender" || status=$?
    [ "$status" = 130 ] || fail "fwsend after Ctrl-C: exit $status: $(cat "$work/fwsend.out")"
    expect_out "fwsend: http://fetcher:***@127.0.0.1:8080/image: sent while it arrives"
    expect_out "fwsend --json --from-block "
    expect_out " 'http://fetcher:***@127.0.0.1:8080/image'"
    grep -qF '"image":"http://fetcher:***@127.0.0.1:8080/image"' "$work/json" ||
      fail "json: $(cat "$work/json")"
    no_secret "$upw" "$work/fwsend.out" "$work/json"
    ;;

  stall)
    start_updater
    # Standard input that stops after 15 blocks and a bit: the run ends, naming the input, and
    # says how to carry on; the command it gives finishes the update.
    stalling_feeder 1000000
    status=0
    timeout 120 fwsend --stall-timeout 2 - <"$work/pipe" >"$work/fwsend.out" 2>&1 || status=$?
    kill "$feeder" || true
    [ "$status" = 1 ] || fail "fwsend on a stalled pipe: exit $status: $(cat "$work/fwsend.out")"
    expect_out 'fwsend: standard input stalled at byte 1000000: fewer than 1024 bytes a second for 2 s (--stall-timeout)'
    expect_out 'the last chunk was not sent'
    command=$(sed -n 's/^  \(fwsend --stall-timeout 2 --from-block [0-9]* -\)$/\1/p' "$work/fwsend.out")
    [ -n "$command" ] || fail "no carry-on command: $(cat "$work/fwsend.out")"
    start_listeners
    read -ra words <<<"$command"
    run_send 0 "${words[@]:1}" <"$work/image"
    expect_out 'fwsend: Success'
    wait_lines "$STATUS_LOG" 1 20

    # A server that trickles a byte every 0.7 s after the first megabyte (and gives no
    # validator to resume with): a stall all the same.
    cat >"$work/trickle.sh" <<'EOF'
while IFS= read -r line && [ -n "${line%$'\r'}" ]; do :; done
printf 'HTTP/1.1 200 OK\r\nContent-Length: %s\r\nContent-Type: application/octet-stream\r\n\r\n' "$2"
head -c 1000000 "$1"
while sleep 0.7; do printf x || exit 0; done
EOF
    socat TCP-LISTEN:8090,bind=127.0.0.1,reuseaddr,fork \
      EXEC:"bash $work/trickle.sh $work/image $PARTITION" 2>"$work/socat.log" &
    for ((i = 0; i < 200; i++)); do
      (: </dev/tcp/127.0.0.1/8090) 2>/dev/null && break
      sleep 0.05
    done
    status=0
    timeout 120 fwsend --stall-timeout 2 http://127.0.0.1:8090/image >"$work/fwsend.out" 2>&1 ||
      status=$?
    [ "$status" = 1 ] || fail "fwsend on a trickle: exit $status: $(cat "$work/fwsend.out")"
    expect_out 'the download stalled (fewer than 1024 bytes a second for 2 s, --stall-timeout) at byte 10'
    expect_out 'of http://127.0.0.1:8090/image'
    expect_out '  fwsend --stall-timeout 2 --from-block '
    ;;

  retained)
    # A broker that keeps retained messages, one on the chunk topic and one on the status
    # topic; the Updater is not running yet, so that it gets neither.
    SIM_BROKER_RETAIN=true sim_broker_setup >/dev/null || fail "broker setup"
    sim_broker_restart || fail "broker restart"
    head -c 100 /dev/zero >"$work/junk"
    sim_pub FirmwareSender -r -t "$PUT" -f "$work/junk" || fail "retained chunk"
    sim_pub Updater -r -t "$STATUS" -m 'Error: Bad firmware crc!' || fail "retained status"
    start_put_watcher
    for dry in --dry-run ""; do
      # shellcheck disable=SC2086  # an empty $dry is no word
      run_send 1 --json $dry "$work/image"
      expect_out "holds a retained message on"
      expect_out 'nothing was sent'
      expect_out "  mosquitto_pub -h localhost -p 1883 -u FirmwareSender_lcl -P PASSWORD -r -n -t $PUT"
      expect_out "  mosquitto_pub -h localhost -p 1883 -u Updater_lcl -P PASSWORD -r -n -t $STATUS"
      expect_out '"result":"refused"'
    done
    # The chunk topic carried nothing but the retained message.
    [ "$(cat "$PUT_LOG")" = 100 ] || fail "chunk topic: $(cat "$PUT_LOG")"
    sim_pub FirmwareSender -r -n -t "$PUT" || fail "clearing the chunk topic"
    sim_pub Updater -r -n -t "$STATUS" || fail "clearing the status topic"
    start_updater
    run_send 0 --full "$work/image"
    expect_out 'fwsend: Success: 227 blocks sent'
    ;;
esac
echo "scenario $scenario passed"

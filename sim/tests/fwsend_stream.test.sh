#!/usr/bin/env bash
# Streamed updates through the real broker from a real HTTP server (lighttpd, started inside
# the device) and from standard input: a URL and a pipe each end in "Success" with the image
# in the partition; a download cut in the middle (the server killed and started again) and one
# that stalls (the server stopped) are resumed with a Range request; an image replaced on the
# server between two requests is refused, not mixed; a corrupt body and a body with a foreign
# signature (--firmware-key) are sent up to but not including the last chunk, so the Updater
# neither verifies nor stamps them; 404, a refused connection, an unknown CA and a redirect to
# nowhere each end in one line, in a dry run too, which reads block 0 alone. A server that
# does not take Range requests is read again past the bytes already received; a download that
# gives up prints the command that carries on, and that command finishes the update.
set -euo pipefail
# shellcheck source=update_common.sh
source "$(dirname "$0")/update_common.sh"

update_scenarios "$@" -- url stdin resume no_ranges gave_up changed corrupt signature errors
write_current_header 1.04.0
make_payload "$work/payload" 3000000
www=$work/www
mkdir -p "$www"
fwimage build --payload "$work/payload" --version 1.05.2 -o "$www/image" >/dev/null ||
  fail "fwimage build"
send=(fwsend --timeout 20 --final-timeout 300)

# Starts lighttpd on 127.0.0.1:PORT serving $www (pid in $http_pid), at most KBPS kB/s (0: no
# limit), over TLS with the certificate and key in PEM when given; with $NO_RANGES set it
# answers a Range request with the whole file.
start_http() {  # PORT KBPS [PEM]
  local conf=$work/lighttpd-$1.conf i
  {
    [ -z "${NO_RANGES:-}" ] || echo 'server.range-requests = "disable"'
    echo "server.document-root = \"$www\""
    echo "server.bind = \"127.0.0.1\""
    echo "server.port = $1"
    echo "server.errorlog = \"$work/lighttpd-$1.log\""
    # A content type for every file: without one, lighttpd sends no ETag or Last-Modified.
    echo 'mimetype.assign = ( "" => "application/octet-stream" )'
    [ "$2" = 0 ] || echo "connection.kbytes-per-second = $2"
    if [ -n "${3:-}" ]; then
      echo 'server.modules += ( "mod_openssl" )'
      echo 'ssl.engine = "enable"'
      echo "ssl.pemfile = \"$3\""
    fi
  } >"$conf"
  lighttpd -D -f "$conf" &
  http_pid=$!
  for ((i = 0; i < 200; i++)); do
    (: </dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  fail "lighttpd did not start: $(cat "$work/lighttpd-$1.log" 2>/dev/null)"
}
# SIGKILL: the server's connections close at once, as when it crashes.
stop_http() {
  kill -KILL "$http_pid" || true
  wait "$http_pid" || true
}

expect_success() {  # IMAGE
  expect_out 'fwsend: Success: 227 blocks sent'
  wait_lines "$STATUS_LOG" 1 20
  [ "$(cat "$STATUS_LOG")" = Success ] || fail "status texts: $(cat "$STATUS_LOG")"
  expect_partition_is_image "$1" "$LAYOUT_STAMPED_COUNTER"
}
# The last chunk never went out: no status, and the fallback is not marked newer.
expect_not_finalised() {
  sleep 1
  [ ! -s "$STATUS_LOG" ] || fail "status texts: $(cat "$STATUS_LOG")"
  ! grep -q 'Update is ok' "$UPDATER_LOG" || fail "the Updater finalised the update"
  [ "$(counter)" = "$UNMARKED_COUNTER" ] || fail "update counter $(counter), expected $UNMARKED_COUNTER (not marked newer)"
}

start_updater
start_listeners
case $scenario in
  url)
    start_http 8080 0
    run_send 0 --json http://127.0.0.1:8080/image
    expect_success "$www/image"
    grep -q '"result":"success".*"source":"url","version":"1.05.2"' "$work/fwsend.out" ||
      fail "json: $(cat "$work/fwsend.out")"
    # Carrying on at a block: block 0 and the blocks from 200 on, each with a Range request.
    : >"$STATUS_LOG"
    run_send 0 --json --from-block 200 http://127.0.0.1:8080/image
    expect_out 'Success: 28 blocks sent'
    expect_out 'blocks 1 to 199 were not fetched'
    expect_out '"blocks_acknowledged":28,'
    wait_lines "$STATUS_LOG" 1 20
    ;;

  stdin)
    run_send 0 - <"$www/image"
    expect_success "$www/image"
    # A pipe, and a resume from a block: block 0 goes again, then block 200 onwards.
    : >"$STATUS_LOG"
    start_put_watcher
    status=0
    # shellcheck disable=SC2002  # a pipe, not a file, on standard input
    cat "$www/image" | "${send[@]}" --from-block 200 - >"$work/fwsend.out" 2>&1 || status=$?
    [ "$status" = 0 ] || fail "fwsend --from-block 200 -: $(cat "$work/fwsend.out")"
    expect_out 'Success: 28 blocks sent'
    wait_lines "$PUT_LOG" 28 20
    # A FIFO as a file source is refused at once instead of blocking.
    mkfifo "$work/fifo"
    run_send 1 "$work/fifo"
    expect_out 'is not a regular file or a block device'
    ;;

  resume)
    # 2 MB/s: the 14.9 MB body takes about 7 s, so the cut lands in the middle. lighttpd
    # sends each second's share at once, so a stall is longer than a second.
    start_http 8080 2000
    "${send[@]}" --stall-timeout 2.5 http://127.0.0.1:8080/image >"$work/fwsend.out" 2>&1 &
    sender=$!
    sleep 1.5
    stop_http  # the connection drops in the middle of the body
    sleep 0.5
    start_http 8080 4000
    sleep 1.5
    # The body stalls until fwsend says so: what the sockets still hold may last a while on a
    # slow machine, so no fixed pause would do.
    kill -STOP "$http_pid"
    sim_wait_for_log "$work/fwsend.out" 'the download stalled' 120 ||
      fail "no stall seen: $(cat "$work/fwsend.out")"
    kill -CONT "$http_pid"
    status=0
    wait "$sender" || status=$?
    [ "$status" = 0 ] || fail "fwsend exit $status: $(cat "$work/fwsend.out")"
    expect_out 'the download broke off'
    expect_out 'the download stalled'
    expect_success "$www/image"
    ;;

  no_ranges)
    export NO_RANGES=1
    start_http 8080 2000
    run_send 0 --dry-run http://127.0.0.1:8080/image
    expect_out 'does not take Range requests, so a cut download is read again from its start'
    "${send[@]}" http://127.0.0.1:8080/image >"$work/fwsend.out" 2>&1 &
    sender=$!
    sleep 1.5
    stop_http
    start_http 8080 4000
    status=0
    wait "$sender" || status=$?
    [ "$status" = 0 ] || fail "fwsend exit $status: $(cat "$work/fwsend.out")"
    expect_out 'the download broke off'
    expect_out 'the server does not resume downloads (it answers a Range request with the whole image, its ETag unchanged): reading it again, past the '
    expect_success "$www/image"
    ;;

  gave_up)
    # The server goes for good: five resumes, then the command that carries on.
    start_http 8080 2000
    "${send[@]}" http://127.0.0.1:8080/image >"$work/fwsend.out" 2>&1 &
    sender=$!
    sleep 1.5
    stop_http
    status=0
    wait "$sender" || status=$?
    [ "$status" = 1 ] || fail "fwsend exit $status: $(cat "$work/fwsend.out")"
    expect_out 'gave up after 5 resumes without progress'
    command=$(sed -n 's/^  \(fwsend .*--from-block [0-9]* http:.*\)$/\1/p' "$work/fwsend.out")
    [ -n "$command" ] || fail "no carry-on command: $(cat "$work/fwsend.out")"
    start_http 8080 0
    read -ra words <<<"$command"
    run_send 0 "${words[@]:1}"
    expect_out 'fwsend: Success'
    ;;

  changed)
    start_http 8080 2000
    "${send[@]}" http://127.0.0.1:8080/image >"$work/fwsend.out" 2>&1 &
    sender=$!
    sleep 1.5
    stop_http
    fwimage build --payload "$work/payload" --version 1.05.3 -o "$www/image.new" >/dev/null
    mv "$www/image.new" "$www/image"
    start_http 8080 0
    status=0
    wait "$sender" || status=$?
    [ "$status" = 1 ] || fail "fwsend exit $status: $(cat "$work/fwsend.out")"
    expect_out 'changed on the server between two requests'
    expect_out 'the last chunk was not sent'
    expect_not_finalised
    ;;

  corrupt)
    cp "$www/image" "$www/bad"
    printf 'X' | dd of="$www/bad" bs=1 seek=9000000 conv=notrunc status=none
    start_http 8080 0
    run_send 1 http://127.0.0.1:8080/bad
    expect_out 'CRC-64 does not match its content'
    expect_out 'the last chunk was not sent'
    ! grep -q -- '--from-block' "$work/fwsend.out" || fail "a resume offered for a bad image"
    expect_not_finalised
    # From a pipe, the message names its source.
    run_send 1 - <"$www/bad"
    expect_out 'fwsend: standard input: its CRC-64 does not match its content'
    expect_not_finalised
    ;;

  signature)
    fwimage keygen -o "$work/key" >/dev/null
    fwimage keygen -o "$work/other" >/dev/null
    fwimage build --payload "$work/payload" --version 1.05.2 --sign "$work/key" \
      -o "$www/signed" >/dev/null
    start_http 8080 0
    run_send 1 --firmware-key "$work/other.pub" - <"$www/signed"
    expect_out 'its signature does not verify'
    expect_not_finalised
    run_send 0 --json --firmware-key "$work/key.pub" http://127.0.0.1:8080/signed
    expect_out 'signature verifies with key id'
    expect_success "$www/signed"
    key_id=$(sed -n 's/.*signature verifies with key id \([0-9a-f]*\).*/\1/p' "$work/fwsend.out")
    expect_out "\"key_id\":\"$key_id\""
    # A signed file checked with its key: one line says so.
    run_send 0 --firmware-key "$work/key.pub" "$www/signed"
    [ "$(grep -c 'key id' "$work/fwsend.out")" = 1 ] || fail "key id lines: $(cat "$work/fwsend.out")"
    ;;

  errors)
    head -c 1000000 "$www/image" >"$www/short"
    start_http 8080 0
    # A test CA and a server certificate it signed, made here.
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj /CN=test-ca -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
      -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/san"
    openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
      -CAcreateserial -days 2 -extfile "$work/san" -out "$work/server.pem" 2>/dev/null
    cat "$work/server.pem" "$work/server.key" >"$work/server-both.pem"
    plain_pid=$http_pid
    start_http 8443 0 "$work/server-both.pem"
    # A redirect without a Location.
    cat >"$work/moved.sh" <<'EOF'
while IFS= read -r line && [ -n "${line%$'\r'}" ]; do :; done
printf 'HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\nmoved'
EOF
    socat TCP-LISTEN:8091,bind=127.0.0.1,reuseaddr,fork EXEC:"bash $work/moved.sh" \
      2>"$work/socat.log" &
    for ((i = 0; i < 200; i++)); do
      (: </dev/tcp/127.0.0.1/8091) 2>/dev/null && break
      sleep 0.05
    done
    # Each failure: exit 1, one line naming the cause, nothing sent; a dry run, which reads
    # block 0 alone, finds each of them too.
    for dry in "" --dry-run; do
      while IFS='|' read -r url expected; do
        # shellcheck disable=SC2086  # an empty $dry is no word
        run_send 1 $dry "$url"
        expect_out "$expected"
        expect_out 'nothing was sent'
        [ "$(wc -l <"$work/fwsend.out")" -le 3 ] || fail "more than a line: $(cat "$work/fwsend.out")"
      done <<'EOF'
http://127.0.0.1:8080/missing|HTTP 404 Not Found
HTTP://127.0.0.1:8080/missing|HTTP 404 Not Found
http://127.0.0.1:8080/short|bytes (Content-
http://127.0.0.1:8081/image|cannot connect
https://127.0.0.1:8443/image|TLS failed
http://no-such-host.invalid/image|cannot look up the host
http://127.0.0.1:8091/image|HTTP 302 (a redirect) without a Location header
EOF
    done
    run_send 2 ftp://127.0.0.1/image
    expect_out 'ftp:// is not supported'
    run_send 0 --dry-run --url-cafile "$work/ca.pem" HTTPS://127.0.0.1:8443/image
    expect_out 'checked block 0 of HTTPS://127.0.0.1:8443/image (a firmware header of version 1.05.2; the server announces 14876672 bytes and takes Range requests'
    [ ! -s "$STATUS_LOG" ] || fail "status texts: $(cat "$STATUS_LOG")"
    run_send 0 --url-cafile "$work/ca.pem" https://127.0.0.1:8443/image
    expect_success "$www/image"
    kill "$plain_pid" || true
    ;;
esac
echo "scenario $scenario passed"

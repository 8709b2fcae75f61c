#!/usr/bin/env bash
# Adaptive updates through the real broker, from a real nginx and lighttpd started inside the
# device and from a file: the fallback holds image 1.04.0 (as after an update); fwsend reads it,
# plans from the new image's block index, sends only the blocks that differ and downloads only
# the pieces that the device lacks, proven whole before the last chunk.
#   small        1 % of the pieces changed (nginx): few blocks written, at most 3 % of the image
#                downloaded, index included (counted by nginx's access log as well)
#   same         the image the fallback holds: block 0 and the stamp only, at most 2 % downloaded
#   unrelated    another payload: no more than the image and 3 % downloaded
#   cut          Ctrl-C in the middle; the same command carries on and sends fewer blocks
#   forged       an index of another image: refused before the last chunk, nothing stamped
#   no_fallback  fallback= names no readable device: named, and every block is sent
#   no_index     a server without IMAGE.idx: said, and every block is sent
#   no_ranges    a server that ignores Range requests: said, and every block is sent
#   file         a file that differs in 1 %: only the blocks that differ are written
set -euo pipefail
# shellcheck source=update_common.sh
source "$(dirname "$0")/update_common.sh"

device_options() {
  [ "$1" != no_fallback ] ||
    printf '%s\n' --cmdline "console=ttyS0 header=/dev/mmcblk0p2 fallback=/dev/missing quiet"
}

update_scenarios "$@" -- small same unrelated cut forged no_fallback no_index no_ranges file
write_current_header 1.04.0
www=$work/www
mkdir -p "$www"
send=(fwsend --timeout 20 --final-timeout 300)

# Writes IMAGE with PAYLOAD at VERSION and its index IMAGE.idx.
build_image() {  # PAYLOAD VERSION IMAGE
  fwimage build --payload "$1" --version "$2" --index -o "$3" >/dev/null || fail "fwimage build $2"
}
# Changes one byte in each of N pieces of FILE, spread over it.
change_pieces() {  # FILE N
  local size i
  size=$(stat -c %s "$1")
  for ((i = 0; i < $2; i++)); do
    printf 'X' | dd of="$1" bs=1 seek=$(((i * 2654435761) % size)) conv=notrunc status=none
  done
}
# The fallback as after the update to IMAGE: its bytes, the counter stamped.
install_fallback() {  # IMAGE
  cp "$1" /dev/mmcblk0p3
  stamp_counter /dev/mmcblk0p3 "$LAYOUT_CURRENT_COUNTER"
}
# A JSON member of fwsend's object in $work/fwsend.out.
json() { grep '^{' "$work/fwsend.out" | jq -r ".$1"; }
percent_of_image() { echo $(($1 * 100 / PARTITION)); }

# Starts lighttpd (or nginx) on 127.0.0.1:8080 serving $www; KBPS 0: no limit; with
# $NO_RANGES set lighttpd answers a Range request with the whole file.
start_lighttpd() {  # KBPS
  {
    [ -z "${NO_RANGES:-}" ] || echo 'server.range-requests = "disable"'
    echo "server.document-root = \"$www\""
    echo 'server.bind = "127.0.0.1"'
    echo 'server.port = 8080'
    echo "server.errorlog = \"$work/http.log\""
    echo 'mimetype.assign = ( "" => "application/octet-stream" )'
    [ "$1" = 0 ] || echo "connection.kbytes-per-second = $1"
  } >"$work/lighttpd.conf"
  lighttpd -D -f "$work/lighttpd.conf" &
  wait_http
}
start_nginx() {
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<EOF
user root root;
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/http.log warn;
events { worker_connections 64; }
http {
  log_format sent '\$status \$body_bytes_sent "\$http_range"';
  access_log $work/access.log sent;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:8080;
    root $www;
  }
}
EOF
  nginx -e "$work/http.log" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  wait_http
}
wait_http() {
  local i
  for ((i = 0; i < 200; i++)); do
    (: </dev/tcp/127.0.0.1/8080) 2>/dev/null && return 0
    sleep 0.05
  done
  fail "the HTTP server did not start: $(cat "$work/http.log" 2>/dev/null)"
}
url=http://127.0.0.1:8080/image

expect_success() {  # IMAGE
  expect_out 'fwsend: Success: '
  wait_lines "$STATUS_LOG" 1 20
  [ "$(cat "$STATUS_LOG")" = Success ] || fail "status texts: $(cat "$STATUS_LOG")"
  expect_partition_is_image "$1" "$LAYOUT_STAMPED_COUNTER"
}
# At most the blocks sent were written, and the stamp.
expect_burns_within_plan() {
  local sent
  sent=$(json blocks_sent)
  (($(burns) <= sent + 1)) || fail "$(burns) blocks written for $sent sent"
}

make_payload "$work/payload" 6000000
build_image "$work/payload" 1.04.0 "$work/old"
install_fallback "$work/old"
cp "$work/payload" "$work/payload-1pct"
change_pieces "$work/payload-1pct" 36

start_updater
start_listeners
case $scenario in
  small)
    build_image "$work/payload-1pct" 1.05.0 "$www/image"
    start_nginx
    run_send 0 --json "$url"
    expect_success "$www/image"
    expect_out 'blocks to send (block 0 and '
    expect_out 'pieces from the device'
    (($(json blocks_sent) <= 37)) || fail "blocks sent: $(json blocks_sent)"
    (($(json blocks_skipped) >= 190)) || fail "blocks skipped: $(json blocks_skipped)"
    (($(percent_of_image "$(json bytes_downloaded)") < 3)) ||
      fail "downloaded $(json bytes_downloaded) bytes"
    served=$(awk '{ n += $2 } END { print n }' "$work/access.log")
    (($(percent_of_image "$served") < 3)) || fail "nginx sent $served bytes"
    # The index, then single ranges.
    grep -q '^200 123716 "-"$' "$work/access.log" || fail "no index: $(head -3 "$work/access.log")"
    ! grep -q '^200 14876672' "$work/access.log" || fail "the whole image was downloaded"
    expect_burns_within_plan
    ;;
  same)
    cp "$work/old" "$www/image" && cp "$work/old.idx" "$www/image.idx"
    start_lighttpd 0
    run_send 0 --json --allow-older "$url"
    expect_success "$www/image"
    [ "$(json blocks_sent)" = 1 ] || fail "blocks sent: $(json blocks_sent)"
    expect_out '1 block to send (block 0 alone'
    expect_out 'fwsend: Success: 1 block sent (226 kept'
    (($(percent_of_image "$(json bytes_downloaded)") < 2)) ||
      fail "downloaded $(json bytes_downloaded) bytes"
    (($(burns) <= 2)) || fail "$(burns) blocks written"
    ;;
  unrelated)
    head -c 6000000 /dev/urandom >"$work/other"
    build_image "$work/other" 1.05.0 "$www/image"
    start_lighttpd 0
    run_send 0 --json "$url"
    expect_success "$www/image"
    (($(json bytes_downloaded) * 100 <= PARTITION * 103)) ||
      fail "downloaded $(json bytes_downloaded) bytes"
    expect_burns_within_plan
    ;;
  cut)
    head -c 6000000 /dev/urandom >"$work/other"
    build_image "$work/other" 1.05.0 "$www/image"
    start_lighttpd 1500
    status=0
    "${send[@]}" "$url" >"$work/fwsend.out" 2>&1 &
    pid=$!
    wait_burns 10
    kill -INT "$pid"
    wait "$pid" || status=$?
    [ "$status" = 130 ] || fail "exit $status after Ctrl-C: $(cat "$work/fwsend.out")"
    expect_out 'the blocks already written are kept when the same command runs again'
    planned=$(grep -o '[0-9]* blocks to send' "$work/fwsend.out" | cut -d' ' -f1)
    [ -n "$planned" ] || fail "no plan: $(cat "$work/fwsend.out")"
    command=$(grep -A1 'the same command runs again' "$work/fwsend.out" | tail -1)
    [[ $command == *"fwsend"*"$url"* && $command != *--from-block* ]] ||
      fail "carry-on command: $command"
    : >"$STATUS_LOG"
    run_send 0 --json "$url"
    expect_success "$www/image"
    (($(json blocks_sent) <= planned - 9)) ||
      fail "the second run sent $(json blocks_sent) of $planned blocks"
    ;;
  forged)
    build_image "$work/payload-1pct" 1.05.0 "$www/image"
    cp "$work/payload" "$work/payload-other"
    change_pieces "$work/payload-other" 50
    build_image "$work/payload-other" 1.05.0 "$work/other"
    cp "$work/other.idx" "$www/image.idx"
    start_lighttpd 0
    run_send 1 "$url"
    expect_out 'has the CRC-64'
    expect_out 'the last chunk was not sent'
    sleep 1
    [ ! -s "$STATUS_LOG" ] || fail "status texts: $(cat "$STATUS_LOG")"
    ! grep -q 'Update is ok' "$UPDATER_LOG" || fail "the Updater finalised the update"
    ;;
  no_fallback)
    build_image "$work/payload-1pct" 1.05.0 "$www/image"
    start_lighttpd 0
    run_send 1 "$url"
    expect_out "cannot open the fallback partition '/dev/missing'"
    expect_out '; sending every block'
    ;;
  no_index)
    build_image "$work/payload-1pct" 1.05.0 "$www/image"
    rm "$www/image.idx"
    start_lighttpd 0
    run_send 0 --json "$url"
    expect_out "no block index at $url.idx (HTTP 404"
    expect_out 'fwsend: Success: 227 blocks sent'
    expect_success "$www/image"
    ;;
  no_ranges)
    build_image "$work/payload-1pct" 1.05.0 "$www/image"
    NO_RANGES=1 start_lighttpd 0
    run_send 0 "$url"
    expect_out 'ignores Range requests'
    expect_out 'fwsend: Success: 227 blocks sent'
    expect_success "$www/image"
    ;;
  file)
    build_image "$work/payload-1pct" 1.05.0 "$work/image"
    run_send 0 --json "$work/image"
    expect_success "$work/image"
    expect_out 'blocks to send (block 0 and '
    [ "$(json bytes_downloaded)" = null ] || fail "bytes downloaded: $(json bytes_downloaded)"
    (($(json blocks_sent) <= 37)) || fail "blocks sent: $(json blocks_sent)"
    expect_burns_within_plan
    ;;
esac

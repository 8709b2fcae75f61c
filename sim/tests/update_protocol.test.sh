#!/usr/bin/env bash
# The chunk protocol through the real broker, from the command-line clients: every rejected
# chunk gets exactly its error status and no reply; a zero block is answered with EB 8E 97 D7
# and written; messages on the response and status topics are ignored; without "fallback=" on
# the command line a chunk is still answered, then reported as not written. A chunk published
# with the retain flag is never stored for later: neither the Updater started after it nor its
# reconnection to the broker gets it, and the update before it stays stamped.
set -euo pipefail
# shellcheck source=update_common.sh
source "$(dirname "$0")/update_common.sh"

device_options() {
  case $1 in
    no_fallback) printf '%s\n' --cmdline "console=ttyS0 header=/dev/mmcblk0p2 quiet" ;;
  esac
}

update_scenarios "$@" -- rejects zero_block_and_other_topics no_fallback retained_chunk
head -c "$BLOCK" /dev/zero >"$work/zeros"
fwimage header --version 1.2.3 -o "$work/header" >/dev/null || fail "fwimage header"

case $scenario in
  rejects)
    fwimage header --version 1.2.3 --length2 65535 -o "$work/short-length2" 2>/dev/null ||
      fail "fwimage header --length2"
    cp "$work/header" "$work/bad-magic"
    printf '\x00' | dd of="$work/bad-magic" bs=1 seek=4 conv=notrunc status=none
    head -c 65535 /dev/zero >"$work/65535"
    head -c 65537 /dev/zero >"$work/65537"
    # name | flags index dataLength data | reason
    cases=(
      "short 0 1 65536 65535|Bad chunk size!"
      "long 0 1 65536 65537|Bad chunk size!"
      "length 0 1 65537 zeros|Bad chunk size!"
      "index227 0 227 65536 zeros|Out of range!"
      "index65536 0 65536 65536 zeros|Out of range!"
      "last-index-max 2 16777215 65536 zeros|Out of range!"
      "length2 0 0 65536 short-length2|Block is invalid!"
      "magic 0 0 65536 bad-magic|Block is invalid!"
    )
    start_updater
    start_listeners
    n=0
    for c in "${cases[@]}"; do
      read -r name flags index length data <<<"${c%%|*}"
      make_chunk "$work/$name" "$flags" "$index" "$length" "$work/$data"
      publish_chunk "$work/$name"
      n=$((n + 1))
      wait_lines "$STATUS_LOG" $n 20
      got=$(sed -n "${n}p" "$STATUS_LOG")
      [ "$got" = "Error: ${c#*|}" ] || fail "$name: status '$got', expected 'Error: ${c#*|}'"
    done
    # A further valid chunk: its reply is the first and only one.
    make_chunk "$work/probe" 0 1 65536 "$work/zeros"
    publish_chunk "$work/probe"
    wait_lines "$RESPONSE_LOG" 1 20
    [ "$(wc -l <"$RESPONSE_LOG")" = 1 ] || fail "replies to rejected chunks: $(cat "$RESPONSE_LOG")"
    [ "$(wc -l <"$STATUS_LOG")" = ${#cases[@]} ] || fail "extra status texts"
    grep -qF '[E] Out of range!' "$UPDATER_LOG" || fail "no '[E] Out of range!' log line"
    # Nothing but block 1 (zeros) was written.
    cmp -s <(head -c "$BLOCK" /dev/mmcblk0p3) <(head -c "$BLOCK" /dev/zero | tr '\0' '\377') ||
      fail "block 0 was written"
    ;;

  zero_block_and_other_topics)
    start_updater
    start_listeners
    make_chunk "$work/zero-chunk" 0 1 65536 "$work/zeros"
    publish_chunk "$work/zero-chunk"
    wait_lines "$RESPONSE_LOG" 1 20
    [ "$(head -n 1 "$RESPONSE_LOG")" = EB8E97D7 ] || fail "reply $(head -n 1 "$RESPONSE_LOG"), expected EB8E97D7"
    # Chunk-sized and short messages on the other two topics, as the Updater's account may
    # publish there; then a probe chunk whose reply shows that all of them were handled.
    make_chunk "$work/block2" 0 2 65536 "$work/header"
    sim_pub Updater -t "$RESPONSE" -f "$work/zero-chunk"
    # shellcheck disable=SC2153  # STATUS is the status topic of update_common.sh
    sim_pub Updater -t "$STATUS" -f "$work/zero-chunk"
    sim_pub Updater -t "$STATUS" -m "a text from someone else"
    sim_pub Updater -t "$RESPONSE" -m x
    publish_chunk "$work/block2"
    wait_lines "$RESPONSE_LOG" 4 20
    expected_probe=$(head -c "$BLOCK" "$work/header" | gzip -c | tail -c 8 | head -c 4 | od -An -tx1 |
                     tr -d ' \n' | tr a-f A-F)
    [ "$(sed -n 4p "$RESPONSE_LOG")" = "$expected_probe" ] ||
      fail "replies: $(cat "$RESPONSE_LOG"), expected the probe's $expected_probe last"
    [ "$(wc -l <"$RESPONSE_LOG")" = 4 ] || fail "extra replies: $(cat "$RESPONSE_LOG")"
    ! grep -aq '^Error: ' "$STATUS_LOG" || fail "an error status: $(grep -a '^Error' "$STATUS_LOG")"
    cmp -s <(dd if=/dev/mmcblk0p3 bs="$BLOCK" skip=1 count=1 status=none) "$work/zeros" ||
      fail "block 1 is not the zero block"
    cmp -s <(dd if=/dev/mmcblk0p3 bs="$BLOCK" skip=2 count=1 status=none) "$work/header" ||
      fail "block 2 is not the probe's data"
    ;;

  no_fallback)
    grep -q 'fallback=' /proc/cmdline && fail "the command line has fallback="
    start_updater
    start_listeners
    make_chunk "$work/block0" 0 0 65536 "$work/header"
    publish_chunk "$work/block0"
    wait_lines "$RESPONSE_LOG" 1 20
    wait_lines "$STATUS_LOG" 1 20
    [ "$(cat "$STATUS_LOG")" = "Error: Couldn't reflash block! Possible reason: firmware file is invalid." ] ||
      fail "status '$(cat "$STATUS_LOG")'"
    grep -qF "[E] Can't find burn partition in cmdline!" "$UPDATER_LOG" || fail "no cmdline error line"
    ;;
  retained_chunk)
    write_current_header 1.04.0
    make_payload "$work/payload" 300000
    fwimage build --payload "$work/payload" --version 1.05.0 -o "$work/image" >/dev/null ||
      fail "fwimage build"
    start_updater
    start_listeners
    send=(fwsend --timeout 20 --final-timeout 300)
    update "$work/image" 0 Success
    expect_counter "$LAYOUT_STAMPED_COUNTER" "the update"
    kill -TERM "$updater"
    wait "$updater" || true
    : >"$STATUS_LOG"
    burns=$(grep -c 'burn offset:' "$UPDATER_LOG")
    # A stray chunk with the retain flag while no Updater listens: block 5 of zeros. The
    # broker drops it (and the client); its exit status does not tell.
    make_chunk "$work/stray" 0 5 65536 "$work/zeros"
    sim_pub FirmwareSender -r -t "$PUT" -f "$work/stray" || true
    start_updater
    sleep 1  # a stored chunk comes right after the subscription
    # A client that takes over the Updater's client name ends its connection; the Updater
    # connects again and subscribes anew.
    subscribed=$(broker_count ": Updater 0 $PUT\$")
    sim_sub Updater -i Updater -t "$STATUS" -E -W 10 >/dev/null 2>&1 || true
    wait_broker_count ": Updater 0 $PUT\$" $((subscribed + 1)) 30
    sleep 1
    [ "$(grep -c 'burn offset:' "$UPDATER_LOG")" = "$burns" ] ||
      fail "the stray chunk was written: $(grep 'burn offset:' "$UPDATER_LOG" | tail -n 1)"
    [ ! -s "$STATUS_LOG" ] || fail "status texts: $(cat "$STATUS_LOG")"
    expect_counter "$LAYOUT_STAMPED_COUNTER" "the stray chunk"
    verifies || fail "the updated partition no longer verifies"
    ;;
esac
echo "scenario $scenario passed"

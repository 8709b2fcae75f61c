#!/usr/bin/env bash
# The installed units under a real systemd: installs the build tree BUILD under a fresh prefix,
# boots a container (systemd-nspawn, the host's own /usr, a volatile root, a private network)
# whose systemd starts the hardened updater.service and sysready-example.service as installed,
# and sends a signed image to the Updater with fwsend. It must end in "Success", with each of
# the Updater's log lines once in the journal, an orderly stop, and the unit's exposure at
# most 4.0 as the running manager rates it.
#
# What the container cannot give the unit is added in one drop-in and said there: the kernel
# command line (a container shares the host's; the drop-in binds a file over /proc/cmdline),
# and flash partitions (the partitions are image files bound at /dev/mmcblk0p2 and
# /dev/mmcblk0p3, so DeviceAllow=block-mmc is not exercised: no mmc device exists here).
#
# Usage: unit_under_systemd.sh BUILD SRC  (as root; needs systemd-nspawn; FWKIT_KEEP=1 keeps
# the scratch folder; FWKIT_SANITIZE as the build's, for a sanitizer build)
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  inside=1 src=$2
else
  build=$1 src=$2
fi

# ---- on the host ------------------------------------------------------------------------------
if [ -z "${inside:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "unit_under_systemd: needs root (systemd-nspawn)" >&2; exit 1; }
  command -v systemd-nspawn >/dev/null ||
    { echo "unit_under_systemd: no systemd-nspawn (scripts/setup installs it)" >&2; exit 1; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/fwkit-unit.XXXXXX")
  trap '[ -n "${FWKIT_KEEP:-}" ] || rm -rf "$work"' EXIT
  # Installed as a package would be, at /opt/fwkit in the container (the unit keeps /tmp
  # private, so a prefix there would be hidden from it).
  prefix=$work/root/opt/fwkit state=$work/state
  mkdir -p "$state"
  DESTDIR=$work/root cmake --install "$build" --prefix /opt/fwkit >/dev/null
  # The partition sizes and update counters of the device (the build's device-layout.sh), for
  # the container too.
  cp "$build/device-layout.sh" "$state/device-layout.sh"
  # shellcheck source=/dev/null
  . "$state/device-layout.sh"
  # What the device has: the account key, the firmware key pair, the header of the current
  # firmware, an erased fallback partition, a signed image of the next version.
  head -c 32 /dev/urandom >"$state/local-account.key"
  "$prefix/bin/fwimage" keygen -o "$state/signing.key" >/dev/null
  "$prefix/bin/fwimage" header --version 1.04.0 --counter "$LAYOUT_CURRENT_COUNTER" \
    -o "$state/header.img" >/dev/null
  head -c "$LAYOUT_FALLBACK_SIZE" /dev/zero | tr '\0' '\377' >"$state/fallback.img"
  seq -f 'payload line %09g' 1 50000 >"$state/payload"
  "$prefix/bin/fwimage" build --payload "$state/payload" --version 1.05.0 \
    --sign "$state/signing.key" -o "$state/image" >/dev/null
  echo 'console=ttyS0 header=/dev/mmcblk0p2 fallback=/dev/mmcblk0p3 quiet' >"$state/cmdline"
  # LeakSanitizer stops the threads with ptrace, which the unit's system-call filter refuses:
  # a build with it checks leaks in the other end-to-end tests, not here.
  : >"$state/sanitizer.conf"
  if [[ ${FWKIT_SANITIZE:-} == *address* ]]; then
    echo 'Environment=ASAN_OPTIONS=detect_leaks=0' >"$state/sanitizer.conf"
  fi

  status=0
  timeout 240 systemd-nspawn --quiet --directory=/ --volatile=yes --register=no --keep-unit \
    --private-network --machine="fwkit-unit-$$" --bind="$state:/state" \
    --bind-ro="$work/root/opt/fwkit:/opt/fwkit" --bind-ro="$src" \
    --boot -- systemd.firstboot=off \
    "systemd.run=\"/bin/bash $src/packaging/unit_under_systemd.sh --inside $src\"" \
    systemd.run_success_action=exit systemd.run_failure_action=exit \
    </dev/null >"$work/console.log" 2>&1 || status=$?
  if [ "$status" != 0 ] || ! grep -qx 'unit under systemd: passed' "$state/result" 2>/dev/null
  then
    echo "FAIL: the units under systemd (container exit status $status)"
    sed 's/^/  | /' "$state/result" 2>/dev/null || true
    echo "  console (last lines):"
    tail -n 20 "$work/console.log" | sed 's/^/  | /'
    exit 1
  fi
  cat "$state/result"
  exit 0
fi

# ---- inside the container, run by its systemd --------------------------------------------------
prefix=/opt/fwkit state=/state
# shellcheck source=/dev/null
. "$state/device-layout.sh"
result=$state/result
: >"$result"
exec >>"$result" 2>&1
export PATH=$prefix/bin:$prefix/sbin:$PATH
fail() {
  echo "FAIL: $*"
  echo "  journal of updater.service:"
  journalctl -q --no-pager -o cat -u updater.service | grep -v 'burn offset:' | tail -n 30 |
    sed 's/^/  | /'
  systemctl --no-pager status updater.service 2>&1 | head -n 15 | sed 's/^/  | /'
  exit 1
}
journal() { journalctl -q --no-pager -o cat -u updater.service; }
# Waits until the Updater's journal has a line with TEXT; status 1 after TIMEOUT_S seconds.
wait_journal() {  # TEXT TIMEOUT_S
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    journal | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  return 1
}

# The volatile root starts with an empty /etc.
echo '127.0.0.1 localhost' >/etc/hosts
mkdir -p /etc/mqtt /etc/updater
install -m 0600 "$state/local-account.key" /etc/mqtt/local-account.key
install -m 0644 "$state/signing.key.pub" /etc/updater/firmware.pub
for part in 2:header 3:fallback; do
  touch "/dev/mmcblk0p${part%%:*}"
  mount --bind "$state/${part#*:}.img" "/dev/mmcblk0p${part%%:*}"
done
# shellcheck source=../sim/lib.sh
export FWKIT_SRC=$src
FWKIT_STATE=$state source "$src/sim/lib.sh"
sim_broker_setup || fail "broker set-up"
sim_broker_start || fail "broker start"

systemctl link "$prefix/lib/systemd/system/updater.service" \
  "$prefix/lib/systemd/system/sysready-example.service" >/dev/null
mkdir -p /etc/systemd/system/updater.service.d
cat >/etc/systemd/system/updater.service.d/container.conf <<EOF
# The container shares the host's kernel command line: this one names the partitions.
[Service]
BindReadOnlyPaths=$state/cmdline:/proc/cmdline
$(cat "$state/sanitizer.conf")
EOF
systemctl daemon-reload

# Started first, the Updater waits for the readiness marker; the example unit sets it.
systemctl start updater.service || fail "systemctl start updater.service"
sleep 1
journal | grep -qF '[I] OnConnect' && fail "connected before the readiness marker"
systemctl start sysready-example.service || fail "systemctl start sysready-example.service"
wait_journal '[I] OnConnect' 20 || fail "the Updater did not connect"

# The sandbox as the kernel shows it for the running Updater: no new privileges, a seccomp
# filter, no capability at all, a read-only file system but for /dev, its own /tmp, no /home.
pid=$(systemctl show -P MainPID updater.service)
status_of() { sed -n "s/^$1:[[:space:]]*//p" "/proc/$pid/status"; }
[ "$(status_of NoNewPrivs)" = 1 ] || fail "NoNewPrivs: $(status_of NoNewPrivs)"
[ "$(status_of Seccomp)" = 2 ] || fail "Seccomp: $(status_of Seccomp), expected a filter"
for set in CapBnd CapEff CapPrm CapAmb; do
  [ "$(status_of "$set")" = 0000000000000000 ] || fail "$set: $(status_of "$set")"
done
# Writing in the Updater's mount namespace: read-only everywhere but /dev (the partitions).
writable() { nsenter -t "$pid" -m -- touch "$1/.fwkit-probe" 2>/dev/null; }
for dir in /usr /etc /var /state /; do
  writable "$dir" && fail "$dir is writable for the Updater"
done
writable /dev || fail "/dev is not writable for the Updater"
[ "$(stat -L -c %i "/proc/$pid/root/tmp")" != "$(stat -c %i /tmp)" ] || fail "/tmp is not private"
[ -z "$(ls -A "/proc/$pid/root/home" 2>/dev/null)" ] || fail "/home is visible"

fwsend --timeout 20 "$state/image" >"$state/fwsend.out" 2>&1 ||
  fail "fwsend: $(cat "$state/fwsend.out")"
grep -q '^fwsend: Success' "$state/fwsend.out" || fail "fwsend: $(cat "$state/fwsend.out")"
wait_journal '[I] Update is ok!' 20 || fail "no '[I] Update is ok!'"
[ "$(fwimage info --json /dev/mmcblk0p3 | jq -r .update_counter)" = "$LAYOUT_STAMPED_COUNTER" ] ||
  fail "the fallback partition is not stamped: $(fwimage info /dev/mmcblk0p3)"

# Each line once: syslog reaches the journal, and no stderr copy does.
for line in '[I] OnConnect' '[I] Update is ok!' 'Firmware signatures are checked with key id'; do
  n=$(journal | grep -cF -- "$line" || true)
  [ "$n" = 1 ] || fail "'$line' is $n times in the journal, expected once"
done

exposure=$(systemd-analyze security --no-pager updater.service 2>&1 | sed -n 's/.*Overall exposure level for updater.service: *//p')
echo "exposure of the running unit: $exposure"
level=${exposure%% *}
if ! [[ $level =~ ^([0-9]+)\.([0-9])$ ]] || ((BASH_REMATCH[1] * 10 + BASH_REMATCH[2] > 40)); then
  fail "exposure '$exposure', expected at most 4.0"
fi

systemctl stop updater.service
[ "$(systemctl show -P Result updater.service)" = success ] ||
  fail "stop: $(systemctl show -P Result updater.service)"
[ "$(systemctl show -P ExecMainStatus updater.service)" = 0 ] ||
  fail "exit status $(systemctl show -P ExecMainStatus updater.service), expected 0"
systemctl stop sysready-example.service
[ ! -e /dev/shm/SystemAvailability ] || fail "the marker is still set after the example stopped"
sim_broker_stop
echo "unit under systemd: passed"

# shellcheck shell=bash
# sim/vm: the initramfs tree of an image: busybox, the guest scripts of sim/guest, the build's
# programs and their shared libraries, the broker, and the kernel modules in load order.
# Needs: src, cache, die (the settings checked below), kernel_pkg (debs.sh).
: "${src:?}" "${cache:?}"

readelf_cmd=arm-linux-gnueabihf-readelf
objcopy_cmd=arm-linux-gnueabihf-objcopy

lib_dirs() {
  echo /usr/arm-linux-gnueabihf/lib
  echo /usr/lib/arm-linux-gnueabihf
  echo /lib/arm-linux-gnueabihf
  local pkg
  while read -r pkg; do
    echo "$cache/root/$pkg/usr/lib/arm-linux-gnueabihf"
    echo "$cache/root/$pkg/lib/arm-linux-gnueabihf"
  done <"$cache/mosquitto.pkgs"
}

# Copies the shared libraries that the ELF files given need (recursively) into ROOT/lib.
copy_libs() {
  local root=$1; shift
  local todo=("$@") f lib dir found
  local -A done_libs=()
  mapfile -t dirs < <(lib_dirs)
  while [ ${#todo[@]} -gt 0 ]; do
    f=${todo[0]}
    todo=("${todo[@]:1}")
    while read -r lib; do
      [ -n "$lib" ] || continue
      [ -n "${done_libs[$lib]:-}" ] && continue
      done_libs[$lib]=1
      [ -e "$root/lib/$lib" ] && continue
      found=""
      for dir in "${dirs[@]}"; do
        if [ -e "$dir/$lib" ]; then found=$dir/$lib; break; fi
      done
      [ -n "$found" ] || die "no armhf library $lib (needed by ${f##*/})"
      cp -L "$found" "$root/lib/$lib"
      todo+=("$root/lib/$lib")
    done < <("$readelf_cmd" -d "$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  done
}

# Prints the modules that the kernel module file KO depends on (its .modinfo "depends=").
module_depends() {
  "$objcopy_cmd" -O binary --only-section=.modinfo "$1" /dev/stdout 2>/dev/null |
    tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' '\n' | sed '/^$/d'
}

# Appends to ORDER_FILE the module NAME after the modules it depends on; copies them to
# ROOT/lib/modules. The package ships no modules.dep, so the order comes from .modinfo.
declare -A module_done=()
add_module() {
  local name=$1 root=$2 order=$3 kdir=$4 path dep
  [ -n "${module_done[$name]:-}" ] && return 0
  module_done[$name]=1
  path=$(find "$kdir" -name "$name.ko" -print -quit)
  [ -n "$path" ] || path=$(find "$kdir" -name "${name//_/-}.ko" -print -quit)
  if [ -z "$path" ]; then
    grep -q "/${name}.ko$" "$kdir/../modules.builtin" 2>/dev/null && return 0
    die "kernel module $name not found"
  fi
  while read -r dep; do add_module "$dep" "$root" "$order" "$kdir"; done < <(module_depends "$path")
  cp "$path" "$root/lib/modules/"
  basename "$path" >>"$order"
}

# Fills ROOT (emptied first) with the tree of the initramfs for BUILD's programs.
build_rootfs() {
  local build=$1 root=$2
  rm -rf "$root"
  mkdir -p "$root"/{bin,sbin,lib/modules,usr/bin,usr/sbin,etc/mqtt,etc/mosquitto,opt/fwkit/bin}
  cp "$cache/root/busybox-static/bin/busybox" "$root/bin/busybox"
  install -m 755 "$src/sim/guest/init" "$root/init"
  install -m 755 "$src/sim/guest/fwkit-control" "$src/sim/guest/fwkit-attach" \
    "$src/sim/guest/powercut-update" "$root/sbin/"
  cp /usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3 "$root/lib/"
  # The layout of the disk, for the guest's scripts.
  cp "$build/device-layout.sh" "$root/etc/device-layout.sh"
  rootfs_broker "$root"
  rootfs_programs "$build" "$root"
  rootfs_modules "$root"
}

# The broker and its configuration (the sandbox's, with its state under /run/broker).
rootfs_broker() {
  local root=$1
  cp "$cache/root/mosquitto/usr/sbin/mosquitto" "$root/usr/sbin/"
  cp "$cache/root/mosquitto/usr/bin/mosquitto_passwd" "$root/usr/bin/"
  sed -e 's|@BROKER_DIR@|/run/broker|g' -e 's|@USER_LINE@|user root|' -e 's|@IPV6_LISTENER@||' \
    -e 's|@RETAIN_AVAILABLE@|false|' \
    "$src/sim/broker/mosquitto.conf.in" >"$root/etc/mosquitto/fwkit.conf"
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
  printf 'root:x:0:\n' >"$root/etc/group"
  printf '127.0.0.1 localhost\n::1 localhost\n127.0.1.1 device\n' >"$root/etc/hosts"
  printf 'hosts: files\n' >"$root/etc/nsswitch.conf"
  if [ ! -s "$cache/local-account.key" ]; then
    (umask 077 && head -c 32 /dev/urandom >"$cache/local-account.key.tmp")
    mv "$cache/local-account.key.tmp" "$cache/local-account.key"
  fi
  install -m 600 "$cache/local-account.key" "$root/etc/mqtt/local-account.key"
}

# The build's programs (every executable but the tests) and its shared libraries, with the
# libraries they and the broker need.
rootfs_programs() {
  local build=$1 root=$2 f prog
  while read -r f; do
    prog=${f##*/}
    case $prog in
      *_test|*_tests|*.so|*.so.*) continue ;;
    esac
    head -c 4 "$f" | grep -q 'ELF' || continue
    cp "$f" "$root/opt/fwkit/bin/$prog"
  done < <(find "$build" -type f -perm -u+x ! -path '*/CMakeFiles/*' ! -path '*/_deps/*' |
           LC_ALL=C sort)
  [ -e "$root/opt/fwkit/bin/Updater" ] || die "no Updater in $build (build the armhf preset)"
  while read -r f; do
    cp -L "$f" "$root/lib/$("$readelf_cmd" -d "$f" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  done < <(find "$build" -name 'lib*.so' ! -path '*/CMakeFiles/*')
  copy_libs "$root" "$root"/opt/fwkit/bin/* "$root/usr/sbin/mosquitto" \
    "$root/usr/bin/mosquitto_passwd"
}

# Modules: the virtio transport and ext4 at boot; the disk driver after the restore.
rootfs_modules() {
  local root=$1 kpkg kdir m
  kpkg=$(kernel_pkg)
  kdir=$(find "$cache/root/$kpkg/lib/modules" -mindepth 1 -maxdepth 1 -type d -print -quit)
  : >"$root/lib/modules/boot.order"
  for m in virtio_mmio crc32c_generic ext4; do
    add_module "$m" "$root" "$root/lib/modules/boot.order" "$kdir"
  done
  : >"$root/lib/modules/disk.order"
  add_module virtio_blk "$root" "$root/lib/modules/disk.order" "$kdir"
  echo "${kdir##*/}" >"$root/etc/kernel-release"
}

# shellcheck shell=bash
# sim/vm: the Debian packages of the image (armhf), downloaded once into $cache and unpacked
# there, never installed: the kernel, busybox, and mosquitto with the closure of the library
# packages it depends on. Needs: cache, die (the settings checked below).
: "${cache:?}"

apt_ready=0
apt_prepare() {
  [ "$apt_ready" = 1 ] && return 0
  apt_ready=1
  if ! dpkg --print-foreign-architectures | grep -qx armhf ||
     ! apt-cache show busybox-static:armhf >/dev/null 2>&1; then
    [ "$(id -u)" = 0 ] || die "the armhf package lists are missing; run scripts/setup as root"
    dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
    apt-get update -qq
  fi
}

# Prints the library packages (armhf) that the packages given depend on, one a line.
lib_depends() {
  local pkg args=()
  for pkg in "$@"; do args+=("$pkg:armhf"); done
  apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances "${args[@]}" 2>/dev/null |
    awk '$1 ~ /Depends:$/ && $2 !~ /^</ { sub(/:armhf$/, "", $2); print $2 }' |
    grep -E '^lib' | grep -vxE 'libc6|libgcc-s1|libstdc\+\+6' | sort -u || true
}

# Downloads the packages given (armhf) that are not in the cache yet, in one go, and unpacks
# each into $cache/root/PKG. Never installs them.
fetch_pkgs() {
  local pkg deb missing=()
  mkdir -p "$cache/debs" "$cache/root"
  for pkg in "$@"; do
    [ -f "$cache/root/$pkg/.unpacked" ] && continue
    [ -n "$(find "$cache/debs" -maxdepth 1 -name "${pkg}_*_armhf.deb" -print -quit)" ] ||
      missing+=("$pkg:armhf")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    apt_prepare
    (cd "$cache/debs" && apt-get download -q "${missing[@]}") >"$cache/download.log" 2>&1 ||
      { cat "$cache/download.log" >&2; die "cannot download ${missing[*]}"; }
  fi
  for pkg in "$@"; do
    [ -f "$cache/root/$pkg/.unpacked" ] && continue
    deb=$(find "$cache/debs" -maxdepth 1 -name "${pkg}_*_armhf.deb" -print -quit)
    [ -n "$deb" ] || die "cannot download $pkg:armhf"
    rm -rf "$cache/root/$pkg"
    dpkg-deb -x "$deb" "$cache/root/$pkg"
    touch "$cache/root/$pkg/.unpacked"
  done
}

kernel_pkg() {
  local name
  if [ -f "$cache/kernel.pkg" ]; then cat "$cache/kernel.pkg"; return; fi
  apt_prepare
  name=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
         awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { sub(/:armhf$/, "", $2); print $2; exit }')
  [ -n "$name" ] || die "cannot resolve linux-image-armmp:armhf"
  mkdir -p "$cache"
  echo "$name" >"$cache/kernel.pkg"
  echo "$name"
}

fetch_all() {
  local kpkg pkg queue=() seen=" "
  kpkg=$(kernel_pkg)
  # mosquitto and the closure of the library packages it depends on.
  if [ ! -f "$cache/mosquitto.pkgs" ]; then
    apt_prepare
    # Breadth first, one apt-cache call per level.
    queue=(mosquitto)
    while [ ${#queue[@]} -gt 0 ]; do
      local next=()
      for pkg in "${queue[@]}"; do seen+="$pkg "; done
      while read -r pkg; do
        [ -n "$pkg" ] || continue
        case $seen in *" $pkg "*) continue ;; esac
        next+=("$pkg")
      done < <(lib_depends "${queue[@]}")
      queue=(${next[@]+"${next[@]}"})
    done
    # shellcheck disable=SC2086
    printf '%s\n' $seen >"$cache/mosquitto.pkgs.tmp"
    mv "$cache/mosquitto.pkgs.tmp" "$cache/mosquitto.pkgs"
  fi
  mapfile -t queue <"$cache/mosquitto.pkgs"
  fetch_pkgs "$kpkg" busybox-static "${queue[@]}"
}

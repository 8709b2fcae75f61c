#!/usr/bin/env bash
# Usage: install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR [SANITIZE]
# Installs libKeepsake from BUILD_DIR into a temporary prefix and builds programs of the
# device against the installed files, once through find_package(Keepsake) and once through
# pkg-config, then runs them. SANITIZE is the build's -fsanitize= list, passed on so that the
# programs load the sanitized library.
set -euo pipefail
build=$1 consumer=$2 sanitize=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/keepsake-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
flags=""
[ -n "$sanitize" ] && flags="-fsanitize=$sanitize"

cmake --install "$build" --prefix "$prefix" --component keepsake >"$work/install.log"

lib=$(find "$prefix" -name 'libKeepsake.so.1' | head -1)
[ -n "$lib" ] || { echo "libKeepsake.so.1 not installed" >&2; cat "$work/install.log" >&2; exit 1; }
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libKeepsake.so.1 ] || { echo "SONAME is '$soname'" >&2; exit 1; }
for header in keepsake/keepsake.h keepsake/Storage.h keepsake/StorageService.h keepsake/export.h \
              keepsake/record_paths.h \
              checksums/crc32.h; do
  [ -f "$prefix/include/$header" ] || { echo "header $header not installed" >&2; exit 1; }
done

# find_package(Keepsake) -> Keepsake::Keepsake
cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/cmake-build" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
"$work/cmake-build/consumer_c"
"$work/cmake-build/consumer_cpp"

# pkg-config keepsake
pcdir=$(dirname "$(find "$prefix" -name keepsake.pc | head -1)")
export PKG_CONFIG_PATH=$pcdir
pkg-config --exists keepsake || { echo "pkg-config does not find keepsake.pc" >&2; exit 1; }
libdir=$(pkg-config --variable=libdir keepsake)
# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Wextra -pedantic -Werror $flags $(pkg-config --cflags keepsake) \
  "$consumer/consumer.c" -o "$work/consumer_pc" $(pkg-config --libs keepsake) -Wl,-rpath,"$libdir"
"$work/consumer_pc"
echo "installed libKeepsake works through find_package and pkg-config"

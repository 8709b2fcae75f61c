# Cross build for the device: 32-bit little-endian ARM, hard-float, with Debian's
# arm-linux-gnueabihf cross compiler against Debian's armhf multiarch libraries
# (/usr/lib/arm-linux-gnueabihf). Tests run under qemu-arm through ctest.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The cross toolchain's own sysroot holds libc and libstdc++; the multiarch libraries
# (GoogleTest, zlib, libmosquitto, OpenSSL) live in the host's /usr under the armhf triplet.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# scripts/armhf-run wraps qemu-arm with the loader and library paths of the cross toolchain.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../scripts/armhf-run)

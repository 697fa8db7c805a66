# Cross toolchain for 32-bit ARM home gateways (arm-linux-gnueabihf, Debian 12 userland).
# Made for scripts/build-armhf, which builds the sysroot; usable by hand as well:
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
#         -DEDGESEED_ARMHF_SYSROOT=/var/cache/edgeseed/armhf-sysroot
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

if(NOT EDGESEED_ARMHF_SYSROOT)
  if(DEFINED ENV{EDGESEED_ARMHF_SYSROOT})
    set(EDGESEED_ARMHF_SYSROOT "$ENV{EDGESEED_ARMHF_SYSROOT}")
  else()
    set(EDGESEED_ARMHF_SYSROOT /var/cache/edgeseed/armhf-sysroot)
  endif()
endif()
set(EDGESEED_ARMHF_SYSROOT "${EDGESEED_ARMHF_SYSROOT}" CACHE PATH "armhf sysroot (made by scripts/build-armhf)")
if(NOT EXISTS "${EDGESEED_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf")
  message(FATAL_ERROR "No armhf sysroot at ${EDGESEED_ARMHF_SYSROOT}: run scripts/build-armhf")
endif()
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EDGESEED_ARMHF_SYSROOT)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_SYSROOT "${EDGESEED_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${EDGESEED_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (libnice, usrsctp) must see the sysroot's .pc files only, with paths inside it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${EDGESEED_ARMHF_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${EDGESEED_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${EDGESEED_ARMHF_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Shared libraries pull in their own dependencies (libnice -> glib -> pcre2 ...); the linker
# finds those through the sysroot's library directories.
set(_armhf_libdirs "${EDGESEED_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf:${EDGESEED_ARMHF_SYSROOT}/lib/arm-linux-gnueabihf")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_armhf_libdirs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_armhf_libdirs}")

# Test executables (ctest, gtest_discover_tests) run under user-mode emulation, with the
# sysroot as the root for the dynamic loader and the libraries.
find_program(EDGESEED_QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${EDGESEED_QEMU_ARM};-L;${EDGESEED_ARMHF_SYSROOT}")

# The part of the ARM cross toolchains (toolchain-armhf.cmake, toolchain-arm64.cmake) that only
# differs by target. The including file sets:
#   _es_arch       Debian architecture (armhf, arm64)
#   _es_triplet    GNU triplet and multiarch folder (arm-linux-gnueabihf, aarch64-linux-gnu)
#   _es_processor  CMAKE_SYSTEM_PROCESSOR (arm, aarch64)
#   _es_qemu       qemu user-mode emulator (qemu-arm, qemu-aarch64)
# The sysroot is the cache variable EDGESEED_<ARCH>_SYSROOT (made by scripts/build-<arch>).
set(CMAKE_SYSTEM_NAME Linux)
# The Debian package of this tree is for the target (cmake/install.cmake).
set(EDGESEED_DEB_ARCH ${_es_arch})
set(EDGESEED_DEB_TRIPLET ${_es_triplet})
set(CMAKE_SYSTEM_PROCESSOR ${_es_processor})
set(CMAKE_LIBRARY_ARCHITECTURE ${_es_triplet})

string(TOUPPER "${_es_arch}" _es_ARCH)
set(_es_sysroot_var EDGESEED_${_es_ARCH}_SYSROOT)
if(NOT ${_es_sysroot_var})
  if(DEFINED ENV{${_es_sysroot_var}})
    set(${_es_sysroot_var} "$ENV{${_es_sysroot_var}}")
  else()
    set(${_es_sysroot_var} /var/cache/edgeseed/${_es_arch}-sysroot)
  endif()
endif()
set(${_es_sysroot_var} "${${_es_sysroot_var}}" CACHE PATH
    "${_es_arch} sysroot (made by scripts/build-${_es_arch})")
set(_es_sysroot "${${_es_sysroot_var}}")
if(NOT EXISTS "${_es_sysroot}/usr/lib/${_es_triplet}")
  message(FATAL_ERROR "No ${_es_arch} sysroot at ${_es_sysroot}: run scripts/build-${_es_arch}")
endif()
# try_compile projects read the toolchain file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${_es_sysroot_var})

set(CMAKE_C_COMPILER ${_es_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_es_triplet}-g++)
set(CMAKE_SYSROOT "${_es_sysroot}")
set(CMAKE_FIND_ROOT_PATH "${_es_sysroot}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (libnice, usrsctp) must see the sysroot's .pc files only, with paths inside it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_es_sysroot}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${_es_sysroot}/usr/lib/${_es_triplet}/pkgconfig:${_es_sysroot}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Shared libraries pull in their own dependencies (libnice -> glib -> pcre2 ...); the linker
# finds those through the sysroot's library directories.
set(_es_libdirs "${_es_sysroot}/usr/lib/${_es_triplet}:${_es_sysroot}/lib/${_es_triplet}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_es_libdirs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_es_libdirs}")

# Test executables (ctest, gtest_discover_tests) run under user-mode emulation, with the
# sysroot as the root for the dynamic loader and the libraries.
string(REPLACE "-" "_" _es_qemu_var "EDGESEED_${_es_qemu}")
string(TOUPPER "${_es_qemu_var}" _es_qemu_var)
find_program(${_es_qemu_var} NAMES ${_es_qemu}-static ${_es_qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${${_es_qemu_var}};-L;${_es_sysroot}")

# Cross toolchain for 32-bit ARM home gateways (arm-linux-gnueabihf, Debian 12 userland).
# Made for scripts/build-armhf, which builds the sysroot; usable by hand as well:
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
#         -DEDGESEED_ARMHF_SYSROOT=/var/cache/edgeseed/armhf-sysroot
set(_es_arch armhf)
set(_es_triplet arm-linux-gnueabihf)
set(_es_processor arm)
set(_es_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-arm-common.cmake)

# Cross toolchain for 64-bit ARM home gateways (aarch64-linux-gnu, Debian 12 userland).
# Made for scripts/build-arm64, which builds the sysroot; usable by hand as well:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake \
#         -DEDGESEED_ARM64_SYSROOT=/var/cache/edgeseed/arm64-sysroot
set(_es_arch arm64)
set(_es_triplet aarch64-linux-gnu)
set(_es_processor aarch64)
set(_es_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-arm-common.cmake)

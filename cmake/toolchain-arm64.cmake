# 64-bit Raspberry Pi OS (Pi 3 and later) with Debian's cross compiler;
# tests run under qemu as a Cortex-A53, the Pi 3's processor.
set(VORLIX_GNU_TRIPLET aarch64-linux-gnu)
set(VORLIX_DEB_ARCHITECTURE arm64)
set(VORLIX_QEMU qemu-aarch64-static)
set(VORLIX_QEMU_CPU cortex-a53)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

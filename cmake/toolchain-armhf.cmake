# 32-bit Raspberry Pi OS with Debian's armhf cross compiler. Debian's armhf
# is ARMv7 (Thumb-2, VFPv3-D16): Pi 2 and later, not the ARMv6 Pi 1 and
# Zero. Tests run under qemu as a Cortex-A7, the Pi 2's processor.
set(VORLIX_GNU_TRIPLET arm-linux-gnueabihf)
set(VORLIX_DEB_ARCHITECTURE armhf)
set(VORLIX_QEMU qemu-arm-static)
set(VORLIX_QEMU_CPU cortex-a7)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

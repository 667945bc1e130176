# What the cross toolchain files share: Debian's cross compiler for
# VORLIX_GNU_TRIPLET, the target's multiarch libraries and pkg-config files,
# and qemu running the target's programs for the tests.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR ${VORLIX_GNU_TRIPLET})
set(CMAKE_C_COMPILER ${VORLIX_GNU_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VORLIX_GNU_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VORLIX_GNU_TRIPLET})
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VORLIX_GNU_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLIX_QEMU} -cpu ${VORLIX_QEMU_CPU})

# Installation and the Debian package: `cmake --install` puts the program,
# the setup check and the desktop entry (the menu item) in place; `cpack -G DEB` builds a
# package whose dependencies dpkg-shlibdeps takes from the binary, so a
# package built on the Pi depends on the Pi's own runtime libraries.
#
# Its version names the Debian release it is built on (1.2~deb12, 1.2~deb13),
# because the runtime libraries' names differ between them (Debian 13's
# 64-bit time transition renamed the armhf ones): the packages of every
# release and architecture can lie side by side, and the one of a newer
# release sorts after the older.
include(GNUInstallDirs)

# A cross toolchain file names the target's architecture; otherwise it is
# this machine's.
if(NOT VORLIX_DEB_ARCHITECTURE)
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE VORLIX_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(vorlix_deb_version ${PROJECT_VERSION})
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release vorlix_os_version_id REGEX "^VERSION_ID=")
  string(REGEX REPLACE "^VERSION_ID=\"?([0-9]+).*" "\\1" vorlix_os_version_id "${vorlix_os_version_id}")
  if(vorlix_os_version_id MATCHES "^[0-9]+$")
    string(APPEND vorlix_deb_version "~deb${vorlix_os_version_id}")
  endif()
endif()

# Installing and packaging take what has been built and build nothing
# themselves, so the package test never rebuilds binaries that other tests
# are running.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/vorlix.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${vorlix_deb_version})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VORLIX_DEB_ARCHITECTURE})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "1-Wire thermostat: DS18B20/DS18S20 sensors on a serial port switch GPIO outputs")
set(CPACK_PACKAGE_DESCRIPTION
  "Vorlix is its own 1-Wire bus master on a serial port (UART method). It finds
DS18B20 and DS18S20 sensors, reads them once a second and switches one GPIO
output per sensor when its temperature reaches its threshold: through the
pigpio daemon where one runs, otherwise through the kernel's GPIO character
device (a Raspberry Pi 5, Raspberry Pi OS trixie). vorlix-check, a setup
check, tells what keeps the sensor table empty: the port, the wiring, the
sensors or the outputs.")
if(VORLIX_DEB_ARCHITECTURE STREQUAL "armhf")
  string(APPEND CPACK_PACKAGE_DESCRIPTION "
This build is for ARMv7: a Raspberry Pi 2 or later running a 32-bit OS. It
does not run on the ARMv6 Pi 1, Zero and Zero W; build Vorlix on those Pis
themselves.")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vorlix developers <vorlix@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The daemon drives the outputs where it runs (a Pi 1 to 4 on bookworm); where
# apt has none to give (trixie), the GPIO character device does.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pigpiod)
include(CPack)

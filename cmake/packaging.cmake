# Installation and the Debian package: `cmake --install` puts the program
# and its desktop entry (the menu item) in place; `cpack -G DEB` builds a
# package whose dependencies dpkg-shlibdeps takes from the binary, so a
# package built on the Pi depends on the Pi's own runtime libraries.
include(GNUInstallDirs)

# Installing and packaging take what has been built and build nothing
# themselves, so the package test never rebuilds binaries that other tests
# are running.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/vorlix.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "1-Wire thermostat: DS18B20/DS18S20 sensors on a serial port switch GPIO outputs")
set(CPACK_PACKAGE_DESCRIPTION
  "Vorlix is its own 1-Wire bus master on a serial port (UART method). It finds
DS18B20 and DS18S20 sensors, reads them once a second and switches one GPIO
output per sensor through the pigpio daemon when its temperature reaches its
threshold.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vorlix developers <vorlix@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The outputs need the daemon; the program itself runs (and says so) without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pigpiod)
include(CPack)

# `make package`: one Debian package of everything `make install` installs (the programs, the
# library with its headers, pkg-config and CMake files, the udev rules and the man page).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halcyonix-updater)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Voltaris")
set(CPACK_PACKAGE_CONTACT "Voltaris firmware team <firmware@voltaris.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater and device library for Voltaris instrument modules")
set(CPACK_PACKAGE_DESCRIPTION "Updater discovers Voltaris modules over USB and TCP/IP, downloads firmware builds \
from an update server into a per-user store, transfers them into modules and recovers modules through \
their chip's boot loader. The package also holds the Halcyonix device library with its headers, \
pkg-config and CMake files, and udev rules that let the logged-in user reach the modules.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The shared libraries the programs link decide the dependencies where Debian's tool can
# read them; otherwise they are named here.
find_program(HX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(HX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libcurl4, zlib1g, libzmq5, libczmq4, libhidapi-hidraw0, libusb-1.0-0")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS udev)
include(CPack)

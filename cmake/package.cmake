# The Debian package of the Linux build (cpack in the release tree, ./dev package): the
# player, its window module, the desktop file and the icons under /usr, with the libraries
# it links against declared by dpkg-shlibdeps. Its only maintainer scripts are the ldconfig
# calls CPack adds for a shared object below /usr/lib: removing the package removes exactly
# its files.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME onyxplayer)
set(CPACK_PACKAGE_VENDOR ONYXVEIL)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop player for the ONYXVEIL song catalogue")
set(CPACK_PACKAGE_DESCRIPTION
    "ONYXVEIL Player plays the onyxveil.com song catalogue in a window of its own and keeps\n"
    "songs on disk to play them offline. Plays made offline are counted later.")
set(CPACK_PACKAGE_CONTACT "ONYXVEIL <support@onyxveil.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://onyxveil.com)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The web view plays audio through GStreamer, whose plugins are loaded at run time.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
# Packaging builds only what it installs (./dev package names the targets), not the tests
# and benchmarks of the tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)

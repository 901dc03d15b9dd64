# The Debian package: `make package` (or cpack -G DEB in a build folder)
# packs what the install rules put under the prefix: kestro, kestro-cli, the
# desktop entry and the icons.
#
# The package installs under the prefix the build was configured with, because
# the program decides from its own folder whether it was installed (an
# installed program logs to the application data folder, never beside itself).
# `make package` configures with CMAKE_INSTALL_PREFIX=/usr.

# One version, the program's own: "0.1.0-alpha.1" becomes "0.1.0~alpha.1",
# which Debian sorts before the final 0.1.0.
file(STRINGS ${PROJECT_SOURCE_DIR}/shell/main.cpp kestro_version_line
     REGEX "kAppVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*kAppVersion = \"([^\"]+)\".*" "\\1" kestro_app_version "${kestro_version_line}")
if(NOT kestro_app_version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "cannot read the program's version from shell/main.cpp")
endif()
string(REPLACE "-" "~" kestro_deb_version "${kestro_app_version}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestro)
set(CPACK_PACKAGE_VERSION ${kestro_deb_version})
set(CPACK_PACKAGE_VENDOR "Kestro")
set(CPACK_PACKAGE_CONTACT "Kestro maintainers <maintainers@kestro.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "LAN file transfer and team library client (岚石传书)")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Release builds carry debug information; the package does not need it.
set(CPACK_STRIP_FILES ON)
# Only what the install rules name, with Debian's file name
# kestro_<version>_<arch>.deb.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Kestro moves files and short text messages machine to machine on one local
network, end-to-end encrypted and without a server. Two machines pair once by
comparing a six-digit code on both screens; a receiver that already holds a
file's content acknowledges it at once instead of receiving it again.
.
It is also the client of a team shared library server (the Hub): accounts,
libraries with members and roles, upload, download and an audit log.
.
The package holds the desktop program kestro (Qt Quick, Simplified Chinese
interface) and the command-line host kestro-cli.")

# Shared libraries (Qt, QtKeychain, OpenSSL's libcrypto, the C++ runtime) are
# found by dpkg-shlibdeps. What the program loads by name at run time is
# declared here: the QML modules its documents and Qt's dialogs import, the
# SVG image plugin (the icons) and a font that has Chinese.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(kestro_runtime_packages
  qml6-module-qtqml
  qml6-module-qtqml-models
  qml6-module-qtqml-workerscript
  qml6-module-qtquick
  qml6-module-qtquick-window
  qml6-module-qtquick-templates
  qml6-module-qtquick-controls
  qml6-module-qtquick-layouts
  qml6-module-qtquick-dialogs
  qml6-module-qtquick-shapes
  qml6-module-qt-labs-folderlistmodel
  qml6-module-qt-labs-platform
  libqt6svg6
  fonts-noto-cjk)
list(JOIN kestro_runtime_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# Wayland sessions run the program natively with the Wayland platform plugin
# (X11 and XWayland need only what libqt6gui6 brings); a desktop keyring keeps
# the Hub sign-in in the credential store instead of the settings file.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")

include(CPack)

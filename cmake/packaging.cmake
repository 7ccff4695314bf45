# Installing quaylock: the binary, a sandboxed systemd unit, the environment
# file and the documents, by `cmake --install` (make install) or as a Debian
# package by CPack (make deb).
include(GNUInstallDirs)

install(TARGETS quaylock RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the binary by its installed path, and the prefix is known
# only at install time (`cmake --install --prefix`, or /usr when CPack
# stages a package), so the unit is configured then.
set(ql_unit_in ${CMAKE_SOURCE_DIR}/packaging/quaylock.service.in)
set(ql_unit_out ${CMAKE_BINARY_DIR}/packaging/quaylock.service)
install(CODE "
  set(QUAYLOCK_INSTALLED_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quaylock\")
  set(QUAYLOCK_DOC_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/README.md\")
  configure_file(\"${ql_unit_in}\" \"${ql_unit_out}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${ql_unit_out}\")
")

# Under /etc whatever the prefix (and under DESTDIR when that is set).
# Readable by root only: it may hold the console password, and systemd reads
# it as root. An existing file is the operator's and is kept, as dpkg keeps a
# changed conffile. A component of its own, so that the rest can be installed
# under a scratch prefix without DESTDIR (the package tests).
install(CODE "
  if(EXISTS \"\$ENV{DESTDIR}/etc/default/quaylock\")
    message(STATUS \"Kept: \$ENV{DESTDIR}/etc/default/quaylock\")
  else()
    file(INSTALL DESTINATION /etc/default TYPE FILE RENAME quaylock
         PERMISSIONS OWNER_READ OWNER_WRITE FILES \"${CMAKE_SOURCE_DIR}/packaging/quaylock.default\")
  endif()
" COMPONENT config)

# copyright is Debian's machine-readable form of LICENSE and of the font's
# licence (the font is built into the binary).
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/CHANGELOG.md
              ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME quaylock)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "quaylock developers")
set(CPACK_PACKAGE_CONTACT "quaylock developers <quaylock@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "decides who may connect through frps and Caddy's forward_auth")
set(CPACK_PACKAGE_DESCRIPTION
    "quaylock answers frps's server-plugin connection checks and Caddy's forward_auth \
requests from per-proxy rules: address allowlists, allowed countries and switches. It \
serves a browser console for managing the rules and a self-service endpoint for token \
holders.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "quaylock developers <quaylock@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from the binary (dpkg-shlibdeps); adduser is for postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# The packaged binary is stripped; its debugging information goes to
# quaylock-dbgsym (a .ddeb beside the .deb), found by the binary's build ID.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

# dpkg keeps an operator's edits of a conffile across upgrades and asks
# before replacing them.
set(ql_conffiles ${CMAKE_BINARY_DIR}/packaging/conffiles)
file(WRITE ${ql_conffiles} "/etc/default/quaylock\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${ql_conffiles} ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

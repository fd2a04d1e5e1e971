# Installs the systemd unit, the manual page and the example configuration
# beside the binary, and describes the Debian package that `cpack -G DEB` builds.

# The unit names the binary by its full path, so the installed copy points at
# the install prefix. Evaluated at install time: `cmake --install --prefix`
# and CPack each bring their own prefix.
install(CODE "set(KESTRUM_PACKAGING_DIR \"${CMAKE_CURRENT_LIST_DIR}/../packaging\")
set(KESTRUM_DOCS_DIR \"${CMAKE_CURRENT_LIST_DIR}/../docs\")
set(KESTRUM_STAGING_DIR \"${CMAKE_CURRENT_BINARY_DIR}/packaging\")")
install(CODE [[
  # Installs into different roots may run at once (tests, cpack).
  string(MD5 root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(KESTRUM_STAGING_DIR "${KESTRUM_STAGING_DIR}/${root}")
  file(READ "${KESTRUM_PACKAGING_DIR}/kestrum.service" unit)
  string(REPLACE "ExecStart=/usr/sbin/kestrum" "ExecStart=${CMAKE_INSTALL_PREFIX}/sbin/kestrum"
         unit "${unit}")
  file(WRITE "${KESTRUM_STAGING_DIR}/kestrum.service" "${unit}")
  file(INSTALL "${KESTRUM_STAGING_DIR}/kestrum.service"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  # Manual pages are installed compressed, as man-db expects on Debian.
  file(ARCHIVE_CREATE OUTPUT "${KESTRUM_STAGING_DIR}/kestrum.8.gz"
       PATHS "${KESTRUM_DOCS_DIR}/kestrum.8" FORMAT raw COMPRESSION GZip)
  file(INSTALL "${KESTRUM_STAGING_DIR}/kestrum.8.gz"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/share/man/man8"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]])

# An example, not a conffile: the real test.conf holds this host's own token
# and AES key, which no package may ship or replace.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../packaging/test.conf.example
        DESTINATION share/doc/kestrum/examples
        RENAME test.conf
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_PACKAGE_NAME kestrum)
set(CPACK_PACKAGE_VENDOR "Kestrum")
set(CPACK_PACKAGE_CONTACT "Kestrum maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP API that manages the client peers of a WireGuard interface")
set(CPACK_PACKAGE_DESCRIPTION "\
Kestrum runs as root on a WireGuard server and manages the client peers of
wg0 through a small HTTP API guarded by one bearer token: it creates clients
with their key pair and tunnel address, returns their wg0.conf, disables,
enables and deletes them. Client private keys are stored sealed with AES-GCM
in SQLite.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The DEB generator installs with CMAKE_INSTALL_PREFIX=/usr under DESTDIR, so
# the unit's ExecStart stays /usr/sbin/kestrum.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# GLIBCXX_3.4.30 comes with g++ 12.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1, libstdc++6 (>= 12), libsqlite3-0, libssl3, wireguard-tools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/postrm)

include(CPack)

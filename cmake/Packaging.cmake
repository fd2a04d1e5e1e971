# Installs the systemd unit, the manual page, the example configuration and
# the Debian documentation files (copyright, changelog) beside the binary, and
# describes the Debian package that `cpack -G DEB` builds.

# The manual page names the version of project() in CMakeLists.txt.
configure_file(${CMAKE_CURRENT_LIST_DIR}/../docs/kestrum.8 ${PROJECT_BINARY_DIR}/generated/kestrum.8 @ONLY)

# The unit names the binary by its full path, so the installed copy points at
# the install prefix. Evaluated at install time: `cmake --install --prefix`
# and CPack each bring their own prefix.
install(CODE "set(KESTRUM_PACKAGING_DIR \"${CMAKE_CURRENT_LIST_DIR}/../packaging\")
set(KESTRUM_MANPAGE \"${PROJECT_BINARY_DIR}/generated/kestrum.8\")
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

  # The manual page and the changelog are compressed as Debian wants them:
  # gzip -9n, no name or time stamp in the header, so a rebuild gives the
  # same bytes.
  foreach(pair "${KESTRUM_MANPAGE}|share/man/man8/kestrum.8.gz"
               "${KESTRUM_PACKAGING_DIR}/debian/changelog|share/doc/kestrum/changelog.gz")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    get_filename_component(name "${to}" NAME)
    get_filename_component(dir "${to}" DIRECTORY)
    execute_process(COMMAND gzip -9nc "${from}" OUTPUT_FILE "${KESTRUM_STAGING_DIR}/${name}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip -9n ${from} failed: ${status}")
    endif()
    file(INSTALL "${KESTRUM_STAGING_DIR}/${name}"
         DESTINATION "${CMAKE_INSTALL_PREFIX}/${dir}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
]])

install(FILES ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/copyright
        DESTINATION share/doc/kestrum
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# An example, not a conffile: the real test.conf holds this host's own token
# and AES key, which no package may ship or replace.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../packaging/test.conf.example
        DESTINATION share/doc/kestrum/examples
        RENAME test.conf
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_PACKAGE_NAME kestrum)
set(CPACK_PACKAGE_VENDOR "Kestrum")
set(CPACK_PACKAGE_CONTACT "${KESTRUM_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRUM_MAINTAINER}")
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
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/postrm)

include(CPack)

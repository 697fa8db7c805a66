# Install layout and the Debian package of the daemon.
#
#   cmake --install build            # into / by default (prefix /usr), as the package does
#   (cd build && cpack -G DEB)       # build/edgeseed_<version>_<arch>.deb
#
# A system daemon lives in /usr/sbin; its configuration in /etc/edgeseed, its unit where the
# distribution's systemd looks for packaged units.
# The prefix is chosen once per build tree: CMake's default /usr/local becomes /usr (also in
# trees configured before this file existed); a prefix given later with -D stays.
if(NOT EDGESEED_PREFIX_CHOSEN)
  if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
  endif()
  set(EDGESEED_PREFIX_CHOSEN ON CACHE INTERNAL "")
endif()
include(GNUInstallDirs)

set(EDGESEED_SBIN_DIR ${CMAKE_INSTALL_FULL_SBINDIR})
set(EDGESEED_CONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/edgeseed)
set(EDGESEED_DOC_DIR ${CMAKE_INSTALL_FULL_DOCDIR})
pkg_get_variable(_unit_dir systemd systemdsystemunitdir)
if(NOT _unit_dir)
  set(_unit_dir /lib/systemd/system)
endif()
set(EDGESEED_SYSTEMD_UNIT_DIR ${_unit_dir} CACHE PATH "Directory of packaged systemd units")
# pkg-config of a cross build prefixes the sysroot; the unit's place on the target is without it.
if(CMAKE_SYSROOT AND EDGESEED_SYSTEMD_UNIT_DIR MATCHES "^${CMAKE_SYSROOT}/")
  string(LENGTH "${CMAKE_SYSROOT}" _len)
  string(SUBSTRING "${EDGESEED_SYSTEMD_UNIT_DIR}" ${_len} -1 _unit_dir)
  set(EDGESEED_SYSTEMD_UNIT_DIR ${_unit_dir} CACHE PATH "Directory of packaged systemd units" FORCE)
endif()

set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(_pkg_out ${PROJECT_BINARY_DIR}/packaging)
configure_file(${_pkg_src}/edgeseed.service.in ${_pkg_out}/edgeseed.service @ONLY)
foreach(_script postinst postrm)
  configure_file(${_pkg_src}/${_script}.in ${_pkg_out}/control/${_script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
file(COPY ${_pkg_src}/prerm DESTINATION ${_pkg_out}/control)
configure_file(${_pkg_src}/conffiles.in ${_pkg_out}/control/conffiles @ONLY)
file(CREATE_LINK edgeseed ${_pkg_out}/cliclient SYMBOLIC)

# Who answers for the package: the Maintainer field and the changelog's trailer lines.
set(EDGESEED_PACKAGE_MAINTAINER "edgeseed maintainers <maintainers@edgeseed.example>"
    CACHE STRING "Maintainer of the Debian package, as \"Name <mail address>\"")

# Changelog and manual pages go into the package compressed (gzip -n: no name or time stamp, so
# the same sources make the same package). They are made while configuring, so that a package
# of a build tree that holds only the daemon has them too; an edited source configures again.
function(_edgeseed_gzip_configured in out)
  configure_file(${in} ${out} @ONLY)
  execute_process(COMMAND gzip -9nf ${out} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip ${out} failed")
  endif()
endfunction()
_edgeseed_gzip_configured(${_pkg_src}/changelog.in ${_pkg_out}/doc/changelog)
_edgeseed_gzip_configured(${_pkg_src}/man/edgeseed.8 ${_pkg_out}/man/edgeseed.8)
_edgeseed_gzip_configured(${_pkg_src}/man/cliclient.1 ${_pkg_out}/man/cliclient.1)

install(TARGETS edgeseed RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${_pkg_out}/cliclient DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The signing key lives in this file: readable by root and (group, set by postinst) the service.
install(FILES ${_pkg_src}/config.yml DESTINATION ${EDGESEED_CONF_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${_pkg_out}/edgeseed.service DESTINATION ${EDGESEED_SYSTEMD_UNIT_DIR})
install(FILES ${_pkg_src}/edgeseed-dbus.conf DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/dbus-1/system.d
        RENAME edgeseed.conf)
install(FILES ${PROJECT_SOURCE_DIR}/docs/install.md ${PROJECT_SOURCE_DIR}/docs/configuration.md
              ${PROJECT_SOURCE_DIR}/config.example.yml ${_pkg_src}/copyright
              ${_pkg_out}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${_pkg_out}/man/edgeseed.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${_pkg_out}/man/cliclient.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_pkg_src}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME edgeseed)

set(CPACK_PACKAGE_NAME edgeseed)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${EDGESEED_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "peer-assisted content delivery node for home gateways")
# Lines of at most 79 columns: the control file indents each by one blank.
set(CPACK_PACKAGE_DESCRIPTION
    "A daemon that, ordered by a control server over a signed WebSocket, downloads\n"
    "media segments, keeps them encrypted at rest, announces them on WebSocket\n"
    "trackers and serves them to browser peers over WebRTC data channels.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries from dpkg-shlibdeps; adduser for the system user made by postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dbus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg_out}/control/postinst ${_pkg_out}/control/prerm ${_pkg_out}/control/postrm
    ${_pkg_out}/control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A cross build packages for its target: the Architecture field is the target's, and the shared
# libraries, the packages that ship them and their symbols files are looked up in the sysroot
# (made by scripts/cross-build with a dpkg database of its own), never on the build machine.
if(CMAKE_CROSSCOMPILING AND EDGESEED_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${EDGESEED_DEB_ARCH})
  if(NOT EXISTS "${CMAKE_SYSROOT}/var/lib/dpkg/status")
    message(WARNING "The sysroot ${CMAKE_SYSROOT} has no dpkg database: make it anew with "
                    "scripts/build-${EDGESEED_DEB_ARCH} --sysroot-only to package this tree")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/cross-shlibdeps.in ${_pkg_out}/cross-shlibdeps @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  file(WRITE ${_pkg_out}/cpack-cross.cmake
       "set(SHLIBDEPS_EXECUTABLE \"${_pkg_out}/cross-shlibdeps\" CACHE FILEPATH \"\" FORCE)\n")
  set(CPACK_PROJECT_CONFIG_FILE ${_pkg_out}/cpack-cross.cmake)
endif()
include(CPack)

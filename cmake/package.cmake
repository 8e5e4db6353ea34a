# The systemd units and the Debian package (cpack -G DEB; scripts/package
# configures a build for it with -DCMAKE_INSTALL_PREFIX=/usr
# -DCMAKE_INSTALL_SYSCONFDIR=/etc). The package holds the server, vestsd,
# the web client, the sample configuration in /etc/vestiline, the
# installation directories file and the units; the SDK is left out.

set(VX_UNIT_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(VX_UNIT_ETCDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/vestiline)

# The server's unit, written by the program's own unit writer.
add_executable(vx_unit_tool vest/arch/linux/util/unit_tool.cpp)
target_link_libraries(vx_unit_tool PRIVATE webd2)
set(VX_SERVER_UNIT ${CMAKE_BINARY_DIR}/systemd/vestwebd.service)
add_custom_command(OUTPUT ${VX_SERVER_UNIT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/systemd
  COMMAND vx_unit_tool ${CMAKE_BINARY_DIR}/systemd vestwebd ${VX_UNIT_BINDIR}/vestwebd${VX_BITS}
          ${VX_UNIT_ETCDIR} -c ${VX_UNIT_ETCDIR}/vestwebd2.cfg
  DEPENDS vx_unit_tool
  COMMENT "Writing the unit vestwebd.service")
add_custom_target(vx_units ALL DEPENDS ${VX_SERVER_UNIT})
configure_file(install/systemd/vestsd.service.in ${CMAKE_BINARY_DIR}/systemd/vestsd.service @ONLY)
install(FILES ${VX_SERVER_UNIT} ${CMAKE_BINARY_DIR}/systemd/vestsd.service
        DESTINATION lib/systemd/system COMPONENT server)

# The sample users file without the demo login: an installed vestsd must
# not accept a password everybody knows.
file(READ ${CMAKE_SOURCE_DIR}/etc/vestsd.users vx_users)
string(REGEX REPLACE "(^|\n)demo:" "\\1#demo:" vx_users "${vx_users}")
file(WRITE ${CMAKE_BINARY_DIR}/package/vestsd.users "${vx_users}")

# Every file below /etc is a configuration file the administrator owns.
file(GLOB_RECURSE vx_etc_files RELATIVE ${CMAKE_SOURCE_DIR}/etc ${CMAKE_SOURCE_DIR}/etc/*)
set(vx_conffiles "")
foreach(f ${vx_etc_files})
  string(APPEND vx_conffiles "${VX_UNIT_ETCDIR}/${f}\n")
endforeach()
string(APPEND vx_conffiles "${VX_MACHINE_DIRECTORIES}\n")
file(WRITE ${CMAKE_BINARY_DIR}/package/conffiles "${vx_conffiles}")

set(CPACK_PACKAGE_NAME vestwebd)
set(CPACK_PACKAGE_VENDOR "Vestiline")
set(CPACK_PACKAGE_CONTACT "vestwebd developers <vestwebd@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Vestiline KORVAN2 Server: dialog applications in the web browser")
set(CPACK_PACKAGE_DESCRIPTION "vestwebd serves the web client over HTTP and HTTPS and runs dialog applications in the browser over WebSockets; vestsd logs users in and starts the applications. Units: vestwebd.service, vestsd.service.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
# Absolute destinations (/etc/vestiline, the directories file) go below the
# staging directory, never onto the building machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};server;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# zlib, SQLite, the C and C++ run-time and libcrypt from the programs
# themselves; OpenSSL's libssl is loaded at run time, for HTTPS and TLS to
# the start service.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libssl3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/install/debian/postinst
  ${CMAKE_SOURCE_DIR}/install/debian/prerm
  ${CMAKE_SOURCE_DIR}/install/debian/postrm
  ${CMAKE_BINARY_DIR}/package/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Install rules and the Debian packages (cpack -G DEB): sealed-serial with
# the service, the command and the unit; sealed-serial-dev with the
# requester library for programs.
include(GNUInstallDirs)

install(TARGETS sealed-seriald sealed-seriald-keygen
        RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
install(TARGETS sealed-serial RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT service)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT service)

# Manual pages and the changelog are installed compressed as Debian wants
# them: gzip -9n, no name or time stamp, so builds are reproducible.
function(gzipped source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()
set(gz ${CMAKE_BINARY_DIR}/gz)
file(MAKE_DIRECTORY ${gz})
gzipped(${PROJECT_SOURCE_DIR}/packaging/man/sealed-seriald.8 ${gz}/sealed-seriald.8.gz)
gzipped(${PROJECT_SOURCE_DIR}/packaging/man/sealed-seriald-keygen.8
        ${gz}/sealed-seriald-keygen.8.gz)
gzipped(${PROJECT_SOURCE_DIR}/packaging/man/sealed-serial.1 ${gz}/sealed-serial.1.gz)
gzipped(${PROJECT_SOURCE_DIR}/packaging/changelog ${gz}/changelog.gz)
add_custom_target(compressed-docs ALL DEPENDS
  ${gz}/sealed-seriald.8.gz ${gz}/sealed-seriald-keygen.8.gz
  ${gz}/sealed-serial.1.gz ${gz}/changelog.gz)
install(FILES ${gz}/sealed-seriald.8.gz ${gz}/sealed-seriald-keygen.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT service)
install(FILES ${gz}/sealed-serial.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT service)
# Each package carries the changelog and the copyright file in its own
# documentation folder.  The version has no Debian revision (the project
# packages itself), so the changelog is changelog.gz, not
# changelog.Debian.gz.
foreach(component service dev)
  if(component STREQUAL dev)
    set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/sealed-serial-dev)
  else()
    set(docdir ${CMAKE_INSTALL_DOCDIR})
  endif()
  install(FILES ${gz}/changelog.gz packaging/copyright DESTINATION ${docdir}
          COMPONENT ${component})
endforeach()

set(SEALED_SERIAL_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes, relative to the prefix")
configure_file(packaging/sealed-seriald.service.in
               ${CMAKE_BINARY_DIR}/sealed-seriald.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/sealed-seriald.service
              packaging/sealed-seriald.socket packaging/sealed-seriald-curve.socket
        DESTINATION ${SEALED_SERIAL_UNITDIR} COMPONENT service)

# The folder of allowed requesters, shipped empty: while it holds no ".pem"
# file every requester is answered.  The service reads this path whatever
# the prefix.
install(DIRECTORY DESTINATION /etc/sealed-serial/requesters
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                              GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
        COMPONENT service)

install(TARGETS sealedserial ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT dev)
install(FILES client/requester.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sealed-serial
        COMPONENT dev)
# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file(packaging/sealed-serial.pc.in
               ${CMAKE_BINARY_DIR}/sealed-serial.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/sealed-serial.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sealed-serial)
# A version of their own for packages built for one Debian release
# (1.0.0~deb13u1, packaging/release-debs), so that one repository carries
# the packages of several.
set(SEALED_SERIAL_PACKAGE_VERSION "" CACHE STRING
    "The packages' version, the project's own when empty")
if(SEALED_SERIAL_PACKAGE_VERSION)
  set(CPACK_DEBIAN_PACKAGE_VERSION ${SEALED_SERIAL_PACKAGE_VERSION})
endif()
set(CPACK_PACKAGE_VENDOR "sealed-serial developers")
set(CPACK_PACKAGE_CONTACT
    "sealed-serial maintainers <maintainers@users.noreply.c-seed-88034f18.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "tells a requester the serial of the tagged USB stick, sealed under its RSA key")
# The unit names the service by its installed path, so the package installs
# where the build was configured to: configure with -DCMAKE_INSTALL_PREFIX=/usr
# (tools/dev package does).
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Cross-built, the packages are of the target's architecture, not of the
# machine that packs them.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE}
                          -q DEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME sealed-serial)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SHLIBDEPS ON)
# Cross-built, dpkg-shlibdeps looks for the target's libraries in the
# sysroot they were linked against.
if(CMAKE_SYSROOT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      ${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}
      ${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(CPACK_DEBIAN_SERVICE_DESCRIPTION
"sealed-seriald answers each requester's RSA public key, sent over ZeroMQ on
 TCP port 7902, with the serial number of the USB stick mounted at a path
 holding the word KELDOMARE, encrypted with RSAES-OAEP under that key.
 sealed-serial is the command that asks it.")
# Maintainer scripts 0755 and other control files 0644 whatever the
# checkout's umask made of them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/prerm;${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME sealed-serial-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libcrypto++-dev, libzmq3-dev, cppzmq-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_DESCRIPTION_SUMMARY "requester library for sealed-seriald")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"A static library and header for programs that ask a sealed-seriald
 service for the tagged USB stick's serial.")
include(CPack)

# Install rules and the Debian packages (cpack -G DEB), one component each:
#   service  sealed-serial: the service, the command, the units
#   library  libsealedserial1: libsealedserial.so.1 and its symbols file
#   dev      libsealedserial-dev: the headers, the .so link, pkg-config,
#            the CMake package configuration, manual pages of section 3
#   python   python3-sealed-serial: the module sealed_serial (all)
include(GNUInstallDirs)

install(TARGETS sealed-seriald sealed-seriald-keygen
        RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
install(TARGETS sealed-serial RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT service)
install(FILES README.md docs/watch.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT service)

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
set(components service library dev python)
set(packages sealed-serial libsealedserial1 libsealedserial-dev python3-sealed-serial)
foreach(component package IN ZIP_LISTS components packages)
  install(FILES ${gz}/changelog.gz packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(SEALED_SERIAL_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes, relative to the prefix")
configure_file(packaging/sealed-seriald.service.in
               ${CMAKE_BINARY_DIR}/sealed-seriald.service @ONLY)
configure_file(packaging/sealed-seriald-key.service.in
               ${CMAKE_BINARY_DIR}/sealed-seriald-key.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/sealed-seriald.service
              ${CMAKE_BINARY_DIR}/sealed-seriald-key.service
              packaging/sealed-seriald.socket packaging/sealed-seriald-curve.socket
        DESTINATION ${SEALED_SERIAL_UNITDIR} COMPONENT service)

# The folder of allowed requesters, shipped empty: while it holds no ".pem"
# file every requester is answered.  The service reads this path whatever
# the prefix.
install(DIRECTORY DESTINATION /etc/sealed-serial/requesters
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                              GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
        COMPONENT service)

# The library: the .so.1.x and its .so.1 link for programs, the .so link
# for linking; and how programs find it (pkg-config, CMake).
install(TARGETS sealedserial EXPORT SealedSerialTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
                NAMELINK_COMPONENT dev)
install(FILES client/include/sealed-serial/sealed_serial.h
              client/include/sealed-serial/requester.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sealed-serial COMPONENT dev)
# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file(packaging/sealed-serial.pc.in
               ${CMAKE_BINARY_DIR}/sealed-serial.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/sealed-serial.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
# The same for programs built against this build tree, uninstalled:
# pkg-config's sealed-serial-uninstalled.pc (PKG_CONFIG_PATH=BUILD), and
# the CMake package (SealedSerial_DIR=BUILD).
configure_file(packaging/sealed-serial-uninstalled.pc.in
               ${CMAKE_BINARY_DIR}/sealed-serial-uninstalled.pc @ONLY)
set(cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/SealedSerial)
install(EXPORT SealedSerialTargets NAMESPACE SealedSerial:: DESTINATION ${cmakedir}
        COMPONENT dev)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/SealedSerialConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES packaging/SealedSerialConfig.cmake
              ${CMAKE_BINARY_DIR}/SealedSerialConfigVersion.cmake
        DESTINATION ${cmakedir} COMPONENT dev)
export(EXPORT SealedSerialTargets NAMESPACE SealedSerial::
       FILE ${CMAKE_BINARY_DIR}/SealedSerialTargets.cmake)
configure_file(packaging/SealedSerialConfig.cmake ${CMAKE_BINARY_DIR}/SealedSerialConfig.cmake
               COPYONLY)
# A page for each function: one page for the keys, one for the query and
# its result, the others' names links to them.
set(man3 ${gz}/man3)
file(MAKE_DIRECTORY ${man3})
set(man3pages)
foreach(page sealed_serial_query sealed_serial_key_new sealed_serial_known_service
             sealed_serial_watch)
  gzipped(${PROJECT_SOURCE_DIR}/packaging/man/${page}.3 ${man3}/${page}.3.gz)
  list(APPEND man3pages ${man3}/${page}.3.gz)
endforeach()
add_custom_target(manual-pages-3 ALL DEPENDS ${man3pages})
install(FILES ${man3pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
foreach(name IN ITEMS key_from_bytes key_public_pem key_private_pem key_free
                      keystatus_text)
  file(CREATE_LINK sealed_serial_key_new.3.gz ${man3}/sealed_serial_${name}.3.gz SYMBOLIC)
  install(FILES ${man3}/sealed_serial_${name}.3.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
endforeach()
foreach(name IN ITEMS result_outcome result_serial result_sealed result_detail result_free
                      outcome_name outcome_text version service_key_from_bytes)
  file(CREATE_LINK sealed_serial_query.3.gz ${man3}/sealed_serial_${name}.3.gz SYMBOLIC)
  install(FILES ${man3}/sealed_serial_${name}.3.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
endforeach()

# The Python module, for Debian's python3 (one folder for every version).
set(SEALED_SERIAL_PYTHONDIR "lib/python3/dist-packages" CACHE STRING
    "Where the Python module goes, relative to the prefix")
install(FILES python/sealed_serial/__init__.py python/sealed_serial/py.typed
        DESTINATION ${SEALED_SERIAL_PYTHONDIR}/sealed_serial COMPONENT python)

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
# The unit names the service by its installed path, so the package installs
# where the build was configured to: configure with -DCMAKE_INSTALL_PREFIX=/usr
# (tools/dev package does).
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service library dev python)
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
# The command's libsealedserial.so.1 is the one built here (its package's
# dependency is written above).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
if(CMAKE_SYSROOT)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
       ${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}
       ${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
# Each package's description: its first line is the summary.
set(CPACK_DEBIAN_SERVICE_DESCRIPTION
"tells a requester the serial of the tagged USB stick, sealed under its RSA key
sealed-seriald answers each requester's RSA public key, sent over ZeroMQ on
TCP port 7902, with the serial number of the USB stick mounted at a path
holding the word KELDOMARE, encrypted with RSAES-OAEP under that key.
sealed-serial is the command that asks it.")
# Maintainer scripts 0755 and other control files 0644 whatever the
# checkout's umask made of them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/prerm;${PROJECT_SOURCE_DIR}/packaging/postrm")
# The exact version of the library built with them.
if(SEALED_SERIAL_PACKAGE_VERSION)
  set(package_version ${SEALED_SERIAL_PACKAGE_VERSION})
else()
  set(package_version ${PROJECT_VERSION})
endif()
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "libsealedserial1 (= ${package_version})")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libsealedserial1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/libsealedserial1/symbols;${PROJECT_SOURCE_DIR}/packaging/libsealedserial1/shlibs;${PROJECT_SOURCE_DIR}/packaging/libsealedserial1/triggers")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
"library asking sealed-seriald for the tagged USB stick's serial
libsealedserial asks a sealed-seriald service for the serial number of its
tagged USB stick, sealed under the requester's RSA key, over ZeroMQ, with
the service's CURVE key pinned or not.  Its C interface is used from C,
C++, Python (python3-sealed-serial) and any language that calls C.")

# libsealedserial-dev takes the place of sealed-serial-dev (1.0.0's static
# C++ library) whole: Conflicts and Replaces, so that dpkg and apt remove
# the old package, whose header and pkg-config file it ships anew.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libsealedserial-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libsealedserial1 (= ${package_version})")
set(CPACK_DEBIAN_DEV_PACKAGE_CONFLICTS "sealed-serial-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_REPLACES "sealed-serial-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"library asking sealed-seriald for the serial - development files
The C header <sealed-serial/sealed_serial.h>, a header-only C++ layer over
it, the pkg-config file sealed-serial, the CMake package SealedSerial and
the manual pages of libsealedserial, which asks a sealed-seriald service
for the serial number of its tagged USB stick.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-sealed-serial)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, libsealedserial1 (>= ${package_version})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
"Python module asking sealed-seriald for the tagged USB stick's serial
The module sealed_serial asks a sealed-seriald service for the serial
number of its tagged USB stick through libsealedserial:
sealed_serial.query(endpoint) returns the outcome, the serial and why not.")
include(CPack)

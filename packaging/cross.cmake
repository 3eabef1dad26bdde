# What every cross toolchain file in packaging/toolchain/ shares, once it has
# named the target's processor and Debian's multiarch triplet
# (CMAKE_LIBRARY_ARCHITECTURE): Debian's cross compiler for that triplet and
# the target's libraries from a sysroot of their own (CMAKE_SYSROOT, made by
# packaging/sysroot; packaging/build-debs passes it), never from this
# machine's folders.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${CMAKE_LIBRARY_ARCHITECTURE}-g++)
if(NOT CMAKE_SYSROOT)
  message(FATAL_ERROR "cross-building needs -DCMAKE_SYSROOT=DIR (packaging/sysroot ARCH DIR)")
endif()
# Only the target's .pc files, their paths taken inside the sysroot.
set(ENV{PKG_CONFIG_LIBDIR}
    ${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian's multiarch library folder, which GNUInstallDirs leaves out when
# cross-building.
set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
    "Object code libraries")

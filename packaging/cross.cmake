# What every cross toolchain file in packaging/toolchain/ shares, once it has
# named the target's processor and Debian's multiarch triplet
# (CMAKE_LIBRARY_ARCHITECTURE): Debian's cross compiler for that triplet and
# the libraries of that architecture installed beside the host's
# (dpkg --add-architecture; libcrypto++-dev:ARCH and the like).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${CMAKE_LIBRARY_ARCHITECTURE}-g++)
# Only the target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR}
    /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig)
# Debian's multiarch library folder, which GNUInstallDirs leaves out when
# cross-building.
set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
    "Object code libraries")

# Cross-building for Debian's arm64 with its cross compiler
# (g++-aarch64-linux-gnu) and the arm64 libraries installed beside the host's
# (dpkg --add-architecture arm64; libcrypto++-dev:arm64 and the like).
# packaging/build-debs BUILD_DIR arm64 uses it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Only the arm64 .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# Debian's multiarch library folder, which GNUInstallDirs leaves out when
# cross-building.
set(CMAKE_INSTALL_LIBDIR lib/aarch64-linux-gnu CACHE PATH "Object code libraries")

# Cross-building for Debian's arm64 (packaging/build-debs BUILD_DIR arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/../cross.cmake)

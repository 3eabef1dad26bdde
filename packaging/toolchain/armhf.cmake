# Cross-building for Debian's armhf, 32-bit Arm with hardware floating point
# (packaging/build-debs BUILD_DIR armhf).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/../cross.cmake)

# find_package(SealedSerial): the imported target SealedSerial::sealedserial,
# libsealedserial.so.1 with its headers (<sealed-serial/sealed_serial.h>).
include(${CMAKE_CURRENT_LIST_DIR}/SealedSerialTargets.cmake)

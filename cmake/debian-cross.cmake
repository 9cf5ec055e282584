# Cross build with Debian's cross toolchain and multiarch libraries:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DOLVARN_CROSS_ARCH=arm64 ...
# The programs and tests run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR),
# which finds the target's loader and libraries where multiarch put them.
set(OLVARN_CROSS_ARCH "$ENV{OLVARN_CROSS_ARCH}" CACHE STRING "Debian architecture to build for: arm64 or armhf")
if(OLVARN_CROSS_ARCH STREQUAL "arm64")
  set(olvarn_triplet aarch64-linux-gnu)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(olvarn_qemu qemu-aarch64-static)
elseif(OLVARN_CROSS_ARCH STREQUAL "armhf")
  set(olvarn_triplet arm-linux-gnueabihf)
  set(CMAKE_SYSTEM_PROCESSOR arm)
  set(olvarn_qemu qemu-arm-static)
  # GCC's notes that the 32-bit ARM ABI for some arguments changed in GCC 7.1:
  # they concern mixing code built before that, which no build here does.
  set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
else()
  message(FATAL_ERROR "OLVARN_CROSS_ARCH must be arm64 or armhf")
endif()
# try_compile runs in a project of its own: hand it the architecture.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OLVARN_CROSS_ARCH)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${olvarn_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${olvarn_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${olvarn_triplet})
set(PKG_CONFIG_EXECUTABLE ${olvarn_triplet}-pkg-config CACHE FILEPATH "pkg-config of the target")
find_program(OLVARN_QEMU ${olvarn_qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${OLVARN_QEMU})

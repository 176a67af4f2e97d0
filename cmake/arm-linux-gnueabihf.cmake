# The board: Zynq-7000, two Cortex-A9 cores with NEON, hard float, Debian's armhf cross
# compiler and the armhf libraries of multiarch (dpkg --add-architecture armhf).
#   cmake -S . -B build-board -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_C_FLAGS_INIT "-mcpu=cortex-a9 -mfpu=neon -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=cortex-a9 -mfpu=neon -mfloat-abi=hard")

# Libraries and package configurations come from /usr/lib/arm-linux-gnueabihf, never
# from the host's folder: the library architecture above and the armhf pkg-config.
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config of the armhf packages")

# Tests and the programs they start run under user-mode emulation; no binfmt registration.
# No -L prefix: the emulator then takes the multiarch C library alone (the cross
# toolchain's own folder beside it mixes two C libraries and crashes every thread start).
find_program(RUZO_QEMU_ARM qemu-arm-static)
if(RUZO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RUZO_QEMU_ARM})
endif()

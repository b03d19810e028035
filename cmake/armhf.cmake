# Cross build for the board's 32-bit ARM (Zynq-7010, Cortex-A9 with VFPv3 and NEON) with
# Debian's armhf cross compiler and the armhf -dev packages installed through multiarch.
# Test binaries run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# -Wno-psabi: GCC's notes that an old compiler passed some arguments differently; every
# object here comes from one compiler.
# -D_FILE_OFFSET_BITS=64: the board's C library has 64-bit off_t and ino_t; Debian's armhf
# default is 32 bits, where stat and readdir fail with EOVERFLOW on large inode numbers and
# directory offsets (and under qemu-arm on a 64-bit kernel they are large). time_t stays
# Debian's 32 bits: libgps's records carry it.
set(ARMHF_FLAGS "-mcpu=cortex-a9 -mfpu=neon -Wno-psabi -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${ARMHF_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ARMHF_FLAGS}")

# armhf libraries and .pc files only; headers in /usr/include are shared with the host
# (Boost, nlohmann-json).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The binaries run with the multiarch armhf C library (libc6:armhf, pulled in by the -dev
# packages) and its loader /lib/ld-linux-armhf.so.3, not the cross compiler's copy under
# /usr/arm-linux-gnueabihf: a loader and a libc.so.6 of different releases crash in
# pthread_create.
find_program(QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_ARM} -L /)

# Cross-builds orvak for arm64 Linux on Debian with its cross compiler
# (g++-aarch64-linux-gnu) and the target's libraries from multiarch
# (dpkg --add-architecture arm64; libssl-dev:arm64, libgtest-dev:arm64,
# libgmock-dev:arm64, and libstdc++6:arm64 to run what it builds):
#   cmake -S . -B build-aarch64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# The engine's wasm stage (clang-16, wasm-ld, wasm2c, the scripts) runs on the
# build machine as usual. With qemu-user installed, ctest and gtest's test
# discovery run the programs under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Programs come from the build machine; libraries, headers and packages from
# the target's multiarch folders (/usr/lib/aarch64-linux-gnu), which the
# compiler's library architecture puts on the search path.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config (which FindOpenSSL asks first) reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

find_program(ORVAK_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(ORVAK_QEMU_AARCH64)
  # The target's loader and libc: multiarch puts them under /, the cross
  # compiler's own copy lives in /usr/aarch64-linux-gnu.
  if(EXISTS /lib/ld-linux-aarch64.so.1)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVAK_QEMU_AARCH64} -L /)
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVAK_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
  endif()
endif()

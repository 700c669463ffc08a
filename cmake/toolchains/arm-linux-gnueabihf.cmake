# Cross build for 32-bit ARM Linux (hard float) with Debian's cross compiler
# (g++-arm-linux-gnueabihf) and multiarch packages of the target architecture
# (dpkg --add-architecture armhf; libgtest-dev:armhf, android-liblog-dev:armhf).
# Test executables run under qemu-user: scripts/cross.sh installs all of it.
set(VEXO_CROSS_TRIPLE arm-linux-gnueabihf)
set(VEXO_CROSS_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR arm)
# GCC's ARM-only note that passing some structures by value changed in GCC 7.1
# (-Wpsabi) concerns linking with objects of GCC 6 or older; everything here,
# libstdc++ included, is built by GCC 12.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)

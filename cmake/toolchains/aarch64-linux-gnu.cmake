# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and multiarch packages of the target architecture
# (dpkg --add-architecture arm64; libgtest-dev:arm64, android-liblog-dev:arm64).
# Test executables run under qemu-user: scripts/cross.sh installs all of it.
set(VEXO_CROSS_TRIPLE aarch64-linux-gnu)
set(VEXO_CROSS_QEMU qemu-aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)

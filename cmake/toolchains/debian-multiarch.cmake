# Shared part of the Debian cross toolchain files: set VEXO_CROSS_TRIPLE,
# VEXO_CROSS_QEMU and CMAKE_SYSTEM_PROCESSOR, then include this file.
#
# Layout on a Debian host with a cross compiler and multiarch packages:
#   /usr/<triple>/{include,lib}       the cross compiler's libc, libstdc++
#   /usr/lib/<triple>/...             multiarch packages of the target
#                                     (libgtest.a, cmake/GTest, android/liblog.so)
#   /usr/include, /usr/include/android  architecture-neutral headers
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${VEXO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VEXO_CROSS_TRIPLE}-g++)

# Multiarch: every find_library / find_package below looks in
# <prefix>/lib/<triple> first, so the target's libraries and package
# configurations are found and the host's (under lib/x86_64-linux-gnu) never.
set(CMAKE_LIBRARY_ARCHITECTURE ${VEXO_CROSS_TRIPLE})

# Search the cross compiler's tree and the host root (where the multiarch
# packages live); never run-time programs of the target, always the host's
# tools (javac, clang-format, ...).
set(CMAKE_FIND_ROOT_PATH /usr/${VEXO_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables (and gtest_discover_tests' listing) run under qemu-user,
# given explicitly so no binfmt registration is needed. -L makes the program
# interpreter the cross compiler's /usr/<triple>/lib/ld-linux-*.so; libc and
# libstdc++ must come from the same tree: the multiarch libc6:<arch> that
# android-liblog pulls in lives in /lib/<triple>, which that ld.so searches
# first, and it is a different glibc build (Debian's cross-toolchain-base
# lags the stable updates). Mixed, a dynamically linked program hangs or
# crashes in its first pthread_create. LD_LIBRARY_PATH, set for the guest
# with -E, keeps the pair together; liblog alone resolves through the
# RUNPATH to /usr/lib/<triple>/android.
find_program(VEXO_CROSS_QEMU_PROGRAM NAMES ${VEXO_CROSS_QEMU} ${VEXO_CROSS_QEMU}-static)
if(VEXO_CROSS_QEMU_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXO_CROSS_QEMU_PROGRAM}
        -L /usr/${VEXO_CROSS_TRIPLE}
        -E LD_LIBRARY_PATH=/usr/${VEXO_CROSS_TRIPLE}/lib)
else()
    message(WARNING "${VEXO_CROSS_QEMU} not found (apt-get install qemu-user): "
        "the tests of this build cannot run")
endif()

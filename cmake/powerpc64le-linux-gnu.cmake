# SPDX-License-Identifier: MIT
# Cross-compiles for little-endian 64-bit POWER Linux, as Debian's ppc64el
# (Debian g++-powerpc64le-linux-gnu), static, and runs what it builds under
# qemu-ppc64le-static.
#   cmake -S . -B build-ppc64le -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc64le-linux-gnu.cmake
set(reframe_cross_triple powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(reframe_debian_architecture ppc64el)
set(reframe_artifact_architecture ppc64le)
set(reframe_emulator qemu-ppc64le-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

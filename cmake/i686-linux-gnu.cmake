# SPDX-License-Identifier: MIT
# Cross-compiles for 32-bit x86 Linux, as Debian's i386 (Debian
# g++-i686-linux-gnu), static, and runs what it builds under
# qemu-i386-static. A 64-bit x86 kernel with 32-bit support runs the same
# programs natively: configure with -DCMAKE_CROSSCOMPILING_EMULATOR= (empty)
# for that.
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
set(reframe_cross_triple i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(reframe_debian_architecture i386)
set(reframe_artifact_architecture i686)
set(reframe_emulator qemu-i386-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# SPDX-License-Identifier: MIT
# Cross-compiles for 32-bit ARM Linux with software floating point, as
# Debian's armel (ARMv5TE and up: every ARM board, ARMv6 included; Debian
# g++-arm-linux-gnueabi), static, and runs what it builds under
# qemu-arm-static.
#   cmake -S . -B build-armel -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake
set(reframe_cross_triple arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(reframe_debian_architecture armel)
set(reframe_artifact_architecture armel)
set(reframe_emulator qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# SPDX-License-Identifier: MIT
# Cross-compiles for 64-bit ARM Linux (Debian g++-aarch64-linux-gnu), static,
# and runs what it builds under qemu-aarch64-static:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(reframe_cross_triple aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(reframe_debian_architecture arm64)
set(reframe_artifact_architecture aarch64)
set(reframe_emulator qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

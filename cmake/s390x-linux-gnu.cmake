# SPDX-License-Identifier: MIT
# Cross-compiles for IBM Z Linux, a big-endian host (Debian
# g++-s390x-linux-gnu), static, and runs what it builds under
# qemu-s390x-static:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
set(reframe_cross_triple s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(reframe_debian_architecture s390x)
set(reframe_artifact_architecture s390x)
set(reframe_emulator qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

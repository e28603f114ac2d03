# SPDX-License-Identifier: MIT
# Cross-compiles for 64-bit RISC-V Linux, as Debian's riscv64 (Debian
# g++-riscv64-linux-gnu), static, and runs what it builds under
# qemu-riscv64-static.
#   cmake -S . -B build-riscv64 -DCMAKE_TOOLCHAIN_FILE=cmake/riscv64-linux-gnu.cmake
set(reframe_cross_triple riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(reframe_debian_architecture riscv64)
set(reframe_artifact_architecture riscv64)
set(reframe_emulator qemu-riscv64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

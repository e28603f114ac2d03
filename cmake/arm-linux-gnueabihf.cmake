# SPDX-License-Identifier: MIT
# Cross-compiles for 32-bit ARM Linux with hardware floating point, as
# Debian's armhf (ARMv7-A and up: a Raspberry Pi 2 or later; Debian
# g++-arm-linux-gnueabihf), static, and runs what it builds under
# qemu-arm-static. An ARMv6 core (the first Raspberry Pi, the Pi Zero) cannot
# run it: the armel build runs there.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(reframe_cross_triple arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(reframe_debian_architecture armhf)
set(reframe_artifact_architecture armhf)
set(reframe_emulator qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

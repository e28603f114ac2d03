# SPDX-License-Identifier: MIT
# Shared by the Linux cross toolchain files: each sets reframe_cross_triple,
# CMAKE_SYSTEM_PROCESSOR, the Debian architecture and the name its release
# artifacts carry (reframe_debian_architecture, reframe_artifact_architecture:
# armel and armhf are both "arm" to CMake) and the emulator, then includes
# this. Debian's cross compilers
# (g++-<triple>), static linking, and QEMU user emulation (Debian
# qemu-user-static) to run what is built: a static program needs no target
# libraries at run time.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${reframe_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${reframe_cross_triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${reframe_cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# A cache variable: a plain one would silently override -D on the command line.
set(CMAKE_CROSSCOMPILING_EMULATOR ${reframe_emulator} CACHE STRING "Runs the programs built here")

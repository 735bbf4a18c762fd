# Toolchain file of the AArch64 cross build (scripts/build.sh --variant
# torch27-cxx11-cu126-aarch64-linux sets it). KAVRO_CROSS_ROOT is the folder
# scripts/aarch64-setup.sh made: the arm64 Debian root, the aarch64 wheels
# and the link shim.
#
# nvcc compiles the device code as for x86 (the CUDA headers do not depend on
# the host, and the toolkit has no targets/aarch64-linux tree: -target-dir
# picks the x86 one) and hands host code to the aarch64 g++. nvcc's own link,
# used by CMake's compiler check only, asks for libcudadevrt and
# libcudart_static, which the shim provides for aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT KAVRO_CROSS_ROOT AND DEFINED ENV{KAVRO_CROSS_ROOT})
  set(KAVRO_CROSS_ROOT "$ENV{KAVRO_CROSS_ROOT}")
endif()
if(NOT EXISTS "${KAVRO_CROSS_ROOT}/.complete")
  message(FATAL_ERROR "KAVRO_CROSS_ROOT ('${KAVRO_CROSS_ROOT}') is not a finished folder of scripts/aarch64-setup.sh")
endif()
set(KAVRO_CROSS_ROOT "${KAVRO_CROSS_ROOT}" CACHE PATH "Folder made by scripts/aarch64-setup.sh")
# The compiler checks' projects see it too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVRO_CROSS_ROOT)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CUDA_HOST_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CUDA_FLAGS_INIT "-target-dir x86_64-linux -L${KAVRO_CROSS_ROOT}/link-shim")

# Libraries and packages (GoogleTest) from the arm64 root; programs from this machine.
set(CMAKE_FIND_ROOT_PATH "${KAVRO_CROSS_ROOT}/root")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test programs run under qemu-user with the arm64 root as its library prefix.
find_program(KAVRO_QEMU qemu-aarch64-static)
if(KAVRO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KAVRO_QEMU};-L;${KAVRO_CROSS_ROOT}/root")
endif()

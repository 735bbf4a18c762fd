# Build variant: what follows from the PyTorch a build is for and the machine
# it is for. Included by CMakeLists.txt after the interpreter query (the
# KAVRO_PY_* values, KAVRO_TORCH_* and KAVRO_LIB_* of that interpreter's
# torch); sets or overrides:
#
#   KAVRO_VARIANT          the variant's name, as PyTorch kernel hubs name builds:
#                          torch<major><minor>-cxx11-cu<major><minor>-<arch>-linux
#   KAVRO_CXX_STANDARD     17, or 20 for the PyTorch releases whose headers need it
#   KAVRO_CUDART_SONAME    libcudart.so.<major> of the CUDA runtime PyTorch uses
#   KAVRO_CUDART_CANDIDATES where that runtime is looked for
#
# Cross build for AArch64 (the toolchain file cmake/aarch64-linux-gnu.cmake,
# KAVRO_CROSS_ROOT from scripts/aarch64-setup.sh): the interpreter's torch is
# the x86 CUDA wheel of the same version; the target's torch is the aarch64
# wheel, a CPU build without libtorch_cuda.so and libc10_cuda.so. Those two
# are linked as stubs generated from the x86 wheel's dynamic symbol tables
# (same SONAMEs, so the NEEDED entries are those of a build against the real
# libraries, which resolve them on the GPU machine), and the two headers a CUDA
# build of PyTorch generates come from the x86 wheel.

# ---------------------------------------------------------------- target torch
if(CMAKE_CROSSCOMPILING)
  if(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64" OR NOT EXISTS "${KAVRO_CROSS_ROOT}/.complete")
    message(FATAL_ERROR "Cross builds are for aarch64 with cmake/aarch64-linux-gnu.cmake and KAVRO_CROSS_ROOT")
  endif()
  set(_kavro_site "${KAVRO_CROSS_ROOT}/site")
  set(_kavro_target_torch "${_kavro_site}/torch")
  file(GLOB _kavro_target_torch_meta "${_kavro_site}/torch-*.dist-info/METADATA")
  file(STRINGS "${_kavro_target_torch_meta}" _kavro_target_torch_version REGEX "^Version: ")
  string(REGEX REPLACE "^Version: ([0-9.]+).*$" "\\1" _kavro_target_torch_version "${_kavro_target_torch_version}")
  string(REGEX REPLACE "\\+.*$" "" _kavro_host_torch_version "${KAVRO_PY_TORCH_VERSION}")
  if(NOT _kavro_target_torch_version STREQUAL _kavro_host_torch_version)
    message(FATAL_ERROR "aarch64 torch ${_kavro_target_torch_version} and the interpreter's torch "
                        "${KAVRO_PY_TORCH_VERSION} differ: the stubs and CUDA headers must come from the same release")
  endif()

  # The generated CUDA headers of the x86 wheel, and the arm64 pyconfig.h that
  # Debian's python3.11/pyconfig.h includes as <aarch64-linux-gnu/python3.11/...>.
  set(_kavro_overlay "${CMAKE_BINARY_DIR}/cross-include")
  foreach(_hdr c10/cuda/impl/cuda_cmake_macros.h ATen/cuda/CUDAConfig.h)
    configure_file("${KAVRO_PY_TORCH_DIR}/include/${_hdr}" "${_kavro_overlay}/${_hdr}" COPYONLY)
  endforeach()
  file(GLOB _kavro_target_python_include LIST_DIRECTORIES true "${KAVRO_CROSS_ROOT}/root/usr/include/python3.*")
  get_filename_component(_kavro_python_tag "${_kavro_target_python_include}" NAME)
  configure_file("${KAVRO_CROSS_ROOT}/root/usr/include/aarch64-linux-gnu/${_kavro_python_tag}/pyconfig.h"
                 "${_kavro_overlay}/aarch64-linux-gnu/${_kavro_python_tag}/pyconfig.h" COPYONLY)

  set(KAVRO_TORCH_INCLUDE_DIRS
      "${_kavro_overlay}"
      "${_kavro_target_torch}/include"
      "${_kavro_target_torch}/include/torch/csrc/api/include")
  set(KAVRO_PYTHON_INCLUDE_DIR "${_kavro_target_python_include}")
  set(KAVRO_TORCH_LIB_DIR "${_kavro_target_torch}/lib")
  foreach(_lib torch torch_cpu c10)
    set(KAVRO_LIB_${_lib} "${KAVRO_TORCH_LIB_DIR}/lib${_lib}.so")
  endforeach()

  # Link stubs: generated at build time from the x86 libraries.
  enable_language(C)
  find_program(KAVRO_HOST_NM NAMES nm REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  foreach(_lib torch_cuda c10_cuda)
    set(_real "${KAVRO_PY_TORCH_DIR}/lib/lib${_lib}.so")
    set(_src "${CMAKE_BINARY_DIR}/link-stubs/lib${_lib}.c")
    add_custom_command(
      OUTPUT "${_src}"
      COMMAND "${KAVRO_PYTHON}" "${KAVRO_ROOT}/scripts/gen-link-stubs.py" --nm "${KAVRO_HOST_NM}" "${_real}" "${_src}"
      DEPENDS "${_real}" "${KAVRO_ROOT}/scripts/gen-link-stubs.py"
      COMMENT "Link stub of lib${_lib}.so from the x86 wheel's symbol table"
      VERBATIM)
    add_library(kavro_link_stub_${_lib} SHARED "${_src}")
    set_target_properties(kavro_link_stub_${_lib} PROPERTIES
      OUTPUT_NAME ${_lib}
      LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/link-stubs"
      C_STANDARD 11)
    target_compile_options(kavro_link_stub_${_lib} PRIVATE -O1)
    set(KAVRO_LIB_${_lib} kavro_link_stub_${_lib})
  endforeach()
  set(_kavro_nvidia_dir "${_kavro_site}/nvidia")
  set(_kavro_arch aarch64)
else()
  set(_kavro_nvidia_dir "${KAVRO_PY_NVIDIA_DIR}")
  set(_kavro_arch "${CMAKE_SYSTEM_PROCESSOR}")
endif()

# ---------------------------------------------------------------- language standard
file(READ "${KAVRO_TORCH_LIB_DIR}/../include/ATen/ATen.h" _kavro_aten_h)
if(_kavro_aten_h MATCHES "C\\+\\+20 or later")
  set(KAVRO_CXX_STANDARD 20)
else()
  set(KAVRO_CXX_STANDARD 17)
endif()
# CMake 3.25 does not know nvcc's (12.0 and newer) option for C++20.
if(KAVRO_CXX_STANDARD EQUAL 20 AND CMAKE_CUDA_COMPILER_LOADED AND NOT DEFINED CMAKE_CUDA20_STANDARD_COMPILE_OPTION)
  set(CMAKE_CUDA20_STANDARD_COMPILE_OPTION -std=c++20)
  set(CMAKE_CUDA20_EXTENSION_COMPILE_OPTION -std=c++20)
endif()

# ---------------------------------------------------------------- CUDA runtime
if(NOT KAVRO_PY_TORCH_CUDA MATCHES "^([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "torch ${KAVRO_PY_TORCH_VERSION} at ${KAVRO_PY_TORCH_DIR} is not a CUDA build")
endif()
set(_kavro_cuda_major "${CMAKE_MATCH_1}")
set(_kavro_cuda_minor "${CMAKE_MATCH_2}")
set(KAVRO_CUDART_SONAME "libcudart.so.${_kavro_cuda_major}")
# CUDA 12 wheels keep the runtime in nvidia/cuda_runtime, CUDA 13 ones in nvidia/cu13.
set(KAVRO_CUDART_CANDIDATES "")
if(_kavro_nvidia_dir)
  list(APPEND KAVRO_CUDART_CANDIDATES
       "${_kavro_nvidia_dir}/cuda_runtime/lib/${KAVRO_CUDART_SONAME}"
       "${_kavro_nvidia_dir}/cu${_kavro_cuda_major}/lib/${KAVRO_CUDART_SONAME}")
endif()

# ---------------------------------------------------------------- oldest driver
# The device code is assembled by a ptxas of the runtime's CUDA major release
# (below), and loads on a driver of that release or newer through CUDA's
# minor-version compatibility: CUDA 12.x from R525.60.13, CUDA 13.x from R580
# (CUDA's compatibility notes). cuDriverGetVersion reports the CUDA version a
# driver supports, so the package compares that one (KAVRO_MIN_DRIVER_CUDA).
if(_kavro_cuda_major STREQUAL "12")
  set(KAVRO_MIN_DRIVER "525.60.13")
elseif(_kavro_cuda_major STREQUAL "13")
  set(KAVRO_MIN_DRIVER "580")
else()
  message(FATAL_ERROR "No driver floor known for the CUDA ${_kavro_cuda_major} runtime")
endif()
set(KAVRO_MIN_DRIVER_CUDA "${_kavro_cuda_major}.0")

# ---------------------------------------------------------------- device assembler
if(CMAKE_CUDA_COMPILER_LOADED)
  # The device assembler: the toolkit's own ptxas when the toolkit is of the
  # CUDA major release PyTorch's runtime is, else (PyTorch's CUDA 12 builds,
  # a CUDA 13 toolkit) the CUDA 12 ptxas of scripts/cuda12-ptxas.sh, cached
  # outside the clone. A CUDA 13 ptxas writes cubins in CUDA 13's ELF ABI,
  # which drivers older than CUDA 13 cannot load.
  string(REGEX MATCH "^[0-9]+" _kavro_nvcc_major "${CMAKE_CUDA_COMPILER_VERSION}")
  string(REGEX MATCH "^[0-9]+" _kavro_runtime_major "${KAVRO_PY_TORCH_CUDA}")
  if(_kavro_nvcc_major STREQUAL _kavro_runtime_major)
    get_filename_component(_kavro_nvcc_bin "${CMAKE_CUDA_COMPILER}" DIRECTORY)
    set(_kavro_ptxas_default "${_kavro_nvcc_bin}/ptxas")
  elseif(_kavro_runtime_major STREQUAL "12")
    execute_process(
      COMMAND bash "${KAVRO_ROOT}/scripts/cuda12-ptxas.sh" "${KAVRO_PYTHON}"
      RESULT_VARIABLE _kavro_ptxas_rc
      OUTPUT_VARIABLE _kavro_ptxas_default
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT _kavro_ptxas_rc EQUAL 0)
      message(FATAL_ERROR "Could not install the CUDA 12 ptxas (scripts/cuda12-ptxas.sh); set KAVRO_PTXAS")
    endif()
  else()
    message(FATAL_ERROR "nvcc ${CMAKE_CUDA_COMPILER_VERSION} for PyTorch's CUDA ${KAVRO_PY_TORCH_CUDA} runtime: "
                        "set KAVRO_PTXAS to a CUDA ${_kavro_runtime_major} ptxas")
  endif()
  kavro_default(KAVRO_PTXAS FILEPATH "${_kavro_ptxas_default}" "ptxas that assembles the device code")
  execute_process(COMMAND "${KAVRO_PTXAS}" --version OUTPUT_VARIABLE _kavro_ptxas_out RESULT_VARIABLE _kavro_ptxas_rc)
  if(NOT _kavro_ptxas_rc EQUAL 0 OR NOT _kavro_ptxas_out MATCHES "release ([0-9]+\\.[0-9]+), V([0-9.]+)")
    message(FATAL_ERROR "KAVRO_PTXAS '${KAVRO_PTXAS}' does not run as ptxas")
  endif()
  set(KAVRO_PTXAS_VERSION "${CMAKE_MATCH_2}")
  string(REGEX MATCH "^[0-9]+" _kavro_ptxas_major "${KAVRO_PTXAS_VERSION}")
  if(NOT _kavro_ptxas_major STREQUAL _kavro_runtime_major)
    message(FATAL_ERROR "ptxas ${KAVRO_PTXAS_VERSION} (${KAVRO_PTXAS}) is not of PyTorch's CUDA ${KAVRO_PY_TORCH_CUDA}")
  endif()
  execute_process(
    COMMAND "${KAVRO_PYTHON}" "${KAVRO_ROOT}/scripts/ptx_isa.py" max-version "${KAVRO_PTXAS}"
    RESULT_VARIABLE _kavro_ptxas_rc
    OUTPUT_VARIABLE KAVRO_PTX_VERSION
    ERROR_VARIABLE _kavro_ptxas_err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _kavro_ptxas_rc EQUAL 0)
    message(FATAL_ERROR "Cannot tell which PTX ISA ${KAVRO_PTXAS} reads:\n${_kavro_ptxas_err}")
  endif()
endif()

# ---------------------------------------------------------------- name
if(NOT KAVRO_PY_TORCH_VERSION MATCHES "^([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "Cannot read torch's version '${KAVRO_PY_TORCH_VERSION}'")
endif()
set(_kavro_torch_tag "torch${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
if(KAVRO_PY_TORCH_CXX11_ABI)
  set(_kavro_abi_tag cxx11)
else()
  set(_kavro_abi_tag cxx98)
endif()
set(_kavro_variant "${_kavro_torch_tag}-${_kavro_abi_tag}-cu${_kavro_cuda_major}${_kavro_cuda_minor}-${_kavro_arch}-linux")
if(KAVRO_VARIANT AND NOT KAVRO_VARIANT STREQUAL _kavro_variant)
  message(FATAL_ERROR "This configuration builds ${_kavro_variant}, not ${KAVRO_VARIANT} (pins or toolchain changed?)")
endif()
set(KAVRO_VARIANT "${_kavro_variant}")
message(STATUS "kavro: variant ${KAVRO_VARIANT} (C++${KAVRO_CXX_STANDARD})")

# The variants table (variants.txt: name, PyTorch release, build, default),
# read through its one parser (scripts/kavro_variants.py): the PyTorch release
# the variant pins. A build against a PyTorch no variant is for is named all
# the same, but nothing tests it.
execute_process(
  COMMAND "${KAVRO_PYTHON}" "${KAVRO_ROOT}/scripts/kavro_variants.py" table
  RESULT_VARIABLE _kavro_table_rc
  OUTPUT_VARIABLE _kavro_table
  ERROR_VARIABLE _kavro_table_err)
if(NOT _kavro_table_rc EQUAL 0)
  message(FATAL_ERROR "variants.txt: ${_kavro_table_err}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KAVRO_ROOT}/variants.txt")
set(KAVRO_VARIANT_TORCH "")
if(_kavro_table MATCHES "(^|\n)${KAVRO_VARIANT} ([^ ]+) ")
  set(KAVRO_VARIANT_TORCH "${CMAKE_MATCH_2}")
else()
  message(WARNING "kavro: ${KAVRO_VARIANT} is not a variant of variants.txt: built, but untested")
endif()
# A wheel's version carries the variant's label (scripts/kavro_variants.py:
# 0.1.0+torch27.cu126); the library it packages must be that variant's.
set(KAVRO_VARIANT_LABEL "${_kavro_torch_tag}.cu${_kavro_cuda_major}${_kavro_cuda_minor}")
if(DEFINED SKBUILD_PROJECT_VERSION_FULL AND NOT SKBUILD_PROJECT_VERSION_FULL MATCHES "\\+${KAVRO_VARIANT_LABEL}$")
  message(FATAL_ERROR "The wheel's version ${SKBUILD_PROJECT_VERSION_FULL} is not for this build "
                      "(${KAVRO_VARIANT}, label ${KAVRO_VARIANT_LABEL}): set KAVRO_VARIANT")
endif()

# What the tests read about the build they test.
set(_kavro_variant_json "{\n  \"name\": \"${KAVRO_VARIANT}\",\n  \"arch\": \"${_kavro_arch}\",\n  \"cross\": ")
if(CMAKE_CROSSCOMPILING)
  string(APPEND _kavro_variant_json "true,\n  \"cross_root\": \"${KAVRO_CROSS_ROOT}\",\n")
else()
  string(APPEND _kavro_variant_json "false,\n")
endif()
string(APPEND _kavro_variant_json
       "  \"torch_version\": \"${KAVRO_PY_TORCH_VERSION}\",\n  \"torch_cuda\": \"${KAVRO_PY_TORCH_CUDA}\",\n"
       "  \"cudart_soname\": \"${KAVRO_CUDART_SONAME}\",\n  \"cxx_standard\": ${KAVRO_CXX_STANDARD},\n"
       "  \"variant_torch\": \"${KAVRO_VARIANT_TORCH}\"")
# The oldest driver the device code loads on, and the device toolchain.
string(APPEND _kavro_variant_json
       ",\n  \"min_driver\": \"${KAVRO_MIN_DRIVER}\",\n  \"min_driver_cuda\": \"${KAVRO_MIN_DRIVER_CUDA}\"")
if(KAVRO_PTXAS_VERSION)
  string(APPEND _kavro_variant_json
         ",\n  \"ptxas\": \"${KAVRO_PTXAS}\",\n  \"ptxas_version\": \"${KAVRO_PTXAS_VERSION}\",\n"
         "  \"ptx_version\": \"${KAVRO_PTX_VERSION}\"")
endif()
# false for an emulated-only build (KAVRO_BUILD_PRODUCT=OFF): the tests of the
# product library skip there.
if(KAVRO_BUILD_PRODUCT)
  string(APPEND _kavro_variant_json ",\n  \"product\": true")
else()
  string(APPEND _kavro_variant_json ",\n  \"product\": false")
endif()
string(APPEND _kavro_variant_json "\n}\n")
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/variant.json" CONTENT "${_kavro_variant_json}")

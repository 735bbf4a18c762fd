# Packaging of the product library, included at the end of the top-level
# CMakeLists.txt:
#
# - the C++ target kavro_mla::kavro_mla for an engine that adds this project
#   to its build (add_subdirectory, FetchContent) or finds it installed
#   (find_package(kavro_mla) after `cmake --install`): the product library,
#   the header of the host functions (kavro_mla/kavro_mla_api.h) and the
#   PyTorch include folders and libraries it needs (no CUDA headers);
# - the Python package `kavro_mla` (install component kavro_python, which
#   only a wheel build or `cmake --install --component kavro_python`
#   installs): torch-ext/kavro_mla/*.py, the generated _build_info.py and the
#   product library as _kavro_mla_9e4c0d2.abi3.so with an rpath relative to
#   PyTorch's and the CUDA runtime's wheels.
#
# KAVRO_PRODUCT_PREBUILT names a product library built earlier (by a build of
# this project with the same interpreter) to package instead of compiling
# one; it needs KAVRO_BUILD_PRODUCT=OFF. The tests package the library their
# build made this way.

include(CMakePackageConfigHelpers)

set(KAVRO_PRODUCT_PREBUILT "" CACHE FILEPATH
    "Product library built earlier, packaged instead of building one (needs KAVRO_BUILD_PRODUCT=OFF)")

# One version, the one pyproject.toml gives the Python package.
if(DEFINED SKBUILD_PROJECT_VERSION)
  set(KAVRO_VERSION "${SKBUILD_PROJECT_VERSION}")
else()
  file(STRINGS "${KAVRO_ROOT}/pyproject.toml" _kavro_version_line REGEX "^version = \"[^\"]+\"$")
  string(REGEX REPLACE "^version = \"([^\"]+)\"$" "\\1" KAVRO_VERSION "${_kavro_version_line}")
endif()

# The stable Python ABI of Python 3.9: the module entry uses nothing else.
set(KAVRO_PY_LIMITED_API 0x03090000)

# The host functions' declarations: PyTorch's headers are all they need.
set(KAVRO_PUBLIC_HEADERS kavro_mla/kavro_mla_api.h)

# ---------------------------------------------------------------- glibc 2.28
# Every library the package ships keeps to manylinux_2_28 (glibc 2.28) and to
# the C++ runtime PyTorch's own libraries need (scripts/kavro_manylinux.py,
# run by scripts/build-wheel.sh and tests/test_wheel.py; docs/install.md
# says why these routes): the product library needs the hidden
# __libc_single_threaded of torch-ext/glibc_baseline.cpp, the CPU library
# also the earlier symbol versions of torch-ext/glibc_baseline_cpu.cpp.
function(kavro_glibc_baseline target)
  target_sources(${target} PRIVATE "${KAVRO_ROOT}/torch-ext/glibc_baseline.cpp")
endfunction()
function(kavro_glibc_baseline_cpu target)
  kavro_glibc_baseline(${target})
  target_sources(${target} PRIVATE "${KAVRO_ROOT}/torch-ext/glibc_baseline_cpu.cpp")
  target_link_options(${target} PRIVATE
    "LINKER:--wrap=exp2,--wrap=log2,--wrap=pthread_once,--wrap=dladdr")
endfunction()
if(TARGET ${KAVRO_PRODUCT_NAME})
  kavro_glibc_baseline(${KAVRO_PRODUCT_NAME})
endif()
if(TARGET ${KAVRO_EMU_NAME})
  # The test library, of the CPU library's sources: the tests see the routes
  # work in it too.
  kavro_glibc_baseline_cpu(${KAVRO_EMU_NAME})
endif()

# ---------------------------------------------------------------- the CPU part
# The package's CPU kernels (wheel kavro-mla-cpu: scripts/build-wheel.sh packs
# install component kavro_cpu): the kavro_mla_cpu package folder, where
# kavro_mla._cpu finds the library, which finds PyTorch's libraries relative
# to itself in site-packages. Never in a full install.
if(TARGET ${KAVRO_CPU_NAME})
  kavro_glibc_baseline_cpu(${KAVRO_CPU_NAME})
  set_target_properties(${KAVRO_CPU_NAME} PROPERTIES INSTALL_RPATH "$ORIGIN/../torch/lib")
  install(TARGETS ${KAVRO_CPU_NAME} LIBRARY DESTINATION kavro_mla_cpu
          COMPONENT kavro_cpu EXCLUDE_FROM_ALL)
  install(FILES "${KAVRO_ROOT}/torch-ext/kavro_mla_cpu/__init__.py" DESTINATION kavro_mla_cpu
          COMPONENT kavro_cpu EXCLUDE_FROM_ALL)
endif()

# ---------------------------------------------------------------- the product file
set(_kavro_product_file "")
if(KAVRO_BUILD_PRODUCT)
  if(KAVRO_PRODUCT_PREBUILT)
    message(FATAL_ERROR "KAVRO_PRODUCT_PREBUILT needs KAVRO_BUILD_PRODUCT=OFF")
  endif()
  target_compile_definitions(${KAVRO_PRODUCT_NAME} PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:Py_LIMITED_API=${KAVRO_PY_LIMITED_API}>")
  # A soname, so that a library linked against it records the file name
  # rather than the path it was linked from.
  target_link_options(${KAVRO_PRODUCT_NAME} PRIVATE "LINKER:-soname,${KAVRO_PRODUCT_NAME}.so")
  get_target_property(_kavro_product_dir ${KAVRO_PRODUCT_NAME} LIBRARY_OUTPUT_DIRECTORY)
  set(_kavro_product_file "${_kavro_product_dir}/${KAVRO_PRODUCT_NAME}.so")
  set(_kavro_cuda_compiler "nvcc ${CMAKE_CUDA_COMPILER_VERSION}")
  set(KAVRO_PY_PTXAS_VERSION "${KAVRO_PTXAS_VERSION}")
elseif(KAVRO_PRODUCT_PREBUILT)
  if(NOT EXISTS "${KAVRO_PRODUCT_PREBUILT}")
    message(FATAL_ERROR "KAVRO_PRODUCT_PREBUILT: no file '${KAVRO_PRODUCT_PREBUILT}'")
  endif()
  get_filename_component(_kavro_product_file "${KAVRO_PRODUCT_PREBUILT}" ABSOLUTE)
  set(_kavro_cuda_compiler "prebuilt")
  set(KAVRO_PY_PTXAS_VERSION "prebuilt")
  install(FILES "${_kavro_product_file}" DESTINATION . RENAME "${KAVRO_PRODUCT_NAME}.so"
          PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                      WORLD_READ WORLD_EXECUTE)
endif()

if(NOT _kavro_product_file)
  return()  # emulated library only: nothing to package
endif()

# ---------------------------------------------------------------- kavro_mla::kavro_mla
# What a consumer compiles and links against; the same in the build tree and
# installed (kavro_mlaConfig.cmake.in), except for where the files are.
set(KAVRO_CONSUMER_INCLUDE_DIRS ${KAVRO_TORCH_INCLUDE_DIRS})
set(KAVRO_CONSUMER_LINK_LIBRARIES "${KAVRO_LIB_torch_cpu}" "${KAVRO_LIB_c10}")
# The PyTorch headers of the build decide the language standard (C++20 for
# PyTorch 2.16): a consumer that includes them needs at least that one.
set(KAVRO_CONSUMER_COMPILE_FEATURES "cxx_std_${KAVRO_CXX_STANDARD}")

add_library(kavro_mla::kavro_mla SHARED IMPORTED GLOBAL)
set_target_properties(kavro_mla::kavro_mla PROPERTIES
  IMPORTED_LOCATION "${_kavro_product_file}"
  IMPORTED_SONAME "${KAVRO_PRODUCT_NAME}.so"
  INTERFACE_INCLUDE_DIRECTORIES "${KAVRO_ROOT};${KAVRO_CONSUMER_INCLUDE_DIRS}"
  INTERFACE_COMPILE_DEFINITIONS "${KAVRO_TORCH_ABI_DEFINE}"
  INTERFACE_COMPILE_FEATURES "${KAVRO_CONSUMER_COMPILE_FEATURES}"
  INTERFACE_LINK_LIBRARIES "${KAVRO_CONSUMER_LINK_LIBRARIES}")
if(TARGET ${KAVRO_PRODUCT_NAME})
  # Consumers link only once the library is built.
  add_dependencies(kavro_mla::kavro_mla ${KAVRO_PRODUCT_NAME})
endif()

# `cmake --install`: the library at the prefix (rule above or in
# CMakeLists.txt), the headers under include/, the package config under
# lib/cmake/kavro_mla/.
foreach(_header IN LISTS KAVRO_PUBLIC_HEADERS)
  install(FILES "${KAVRO_ROOT}/${_header}" DESTINATION include/kavro_mla)
endforeach()
set(KAVRO_CONFIG_DIR lib/cmake/kavro_mla)
configure_package_config_file(
  "${KAVRO_ROOT}/cmake/kavro_mlaConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/kavro_mlaConfig.cmake"
  INSTALL_DESTINATION ${KAVRO_CONFIG_DIR})
write_basic_package_version_file(
  "${CMAKE_CURRENT_BINARY_DIR}/kavro_mlaConfigVersion.cmake"
  VERSION ${KAVRO_VERSION}
  COMPATIBILITY ExactVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/kavro_mlaConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/kavro_mlaConfigVersion.cmake"
        DESTINATION ${KAVRO_CONFIG_DIR})

# ---------------------------------------------------------------- Python package
set(KAVRO_PY_CUDA_COMPILER "${_kavro_cuda_compiler}")
configure_file("${KAVRO_ROOT}/cmake/kavro_build_info.py.in"
               "${CMAKE_CURRENT_BINARY_DIR}/python/_build_info.py" @ONLY)
# _constants.py: written by cmake/kavro_constants.cmake for every build.
install(FILES
          "${KAVRO_ROOT}/torch-ext/kavro_mla/__init__.py"
          "${KAVRO_ROOT}/torch-ext/kavro_mla/_checks.py"
          "${KAVRO_ROOT}/torch-ext/kavro_mla/_cpu.py"
          "${KAVRO_ROOT}/torch-ext/kavro_mla/_quantize.py"
          "${KAVRO_ROOT}/torch-ext/kavro_mla/_sparse.py"
          "${KAVRO_ROOT}/torch-ext/kavro_mla/_tracing.py"
          "${KAVRO_ROOT}/torch-ext/kavro_mla/py.typed"
          "${CMAKE_CURRENT_BINARY_DIR}/python/_build_info.py"
          "${CMAKE_CURRENT_BINARY_DIR}/python/_constants.py"
        DESTINATION kavro_mla COMPONENT kavro_python EXCLUDE_FROM_ALL)
# The abi3 name: the module entry is the stable ABI's module creation only.
set(_kavro_module "${KAVRO_PRODUCT_NAME}.abi3.so")
install(FILES "${_kavro_product_file}" DESTINATION kavro_mla RENAME "${_kavro_module}"
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE
        COMPONENT kavro_python EXCLUDE_FROM_ALL)
# Installed next to torch/ and nvidia/ in site-packages, the library finds
# PyTorch's libraries and the CUDA runtime of its wheel relative to itself
# (CUDA 12 runtime wheels keep it in nvidia/cuda_runtime/lib, CUDA 13 ones in
# nvidia/cu13/lib).
if(KAVRO_CUDART_SONAME STREQUAL "libcudart.so.12")
  set(_kavro_cudart_wheel_dir "nvidia/cuda_runtime/lib")
else()
  string(REGEX REPLACE "^libcudart\\.so\\." "" _kavro_cudart_major "${KAVRO_CUDART_SONAME}")
  set(_kavro_cudart_wheel_dir "nvidia/cu${_kavro_cudart_major}/lib")
endif()
install(CODE "
  file(RPATH_SET FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/kavro_mla/${_kavro_module}\"
       NEW_RPATH \"\\\$ORIGIN/../torch/lib:\\\$ORIGIN/../${_kavro_cudart_wheel_dir}\")
" COMPONENT kavro_python EXCLUDE_FROM_ALL)

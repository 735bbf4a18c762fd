# The shared constants for the Python side (<build>/python/_constants.py),
# written by every configure, with or without the product library: the
# package installs the file, and the tests and bench/ read it from the build
# folder, also in an emulated-only build (KAVRO_BUILD_PRODUCT=OFF).
# Included by CMakeLists.txt before cmake/kavro_package.cmake.
#
# A program that includes their one source (kavro_mla_params.h) prints them;
# a change to the header configures again. Cross builds run it under the
# toolchain's emulator.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${KAVRO_ROOT}/kavro_mla/kavro_mla_params.h" "${KAVRO_ROOT}/cmake/kavro_constants.cpp")
try_run(_kavro_constants_run _kavro_constants_compiled
        SOURCES "${KAVRO_ROOT}/cmake/kavro_constants.cpp"
        CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${KAVRO_ROOT}"
        CXX_STANDARD 17
        COMPILE_OUTPUT_VARIABLE _kavro_constants_log
        RUN_OUTPUT_VARIABLE _kavro_constants_py)
if(NOT _kavro_constants_compiled OR NOT _kavro_constants_run EQUAL 0)
  message(FATAL_ERROR "cmake/kavro_constants.cpp failed (${_kavro_constants_run}):\n"
                      "${_kavro_constants_log}\n${_kavro_constants_py}")
endif()
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/python/_constants.py.new" "${_kavro_constants_py}")
file(COPY_FILE "${CMAKE_CURRENT_BINARY_DIR}/python/_constants.py.new"
     "${CMAKE_CURRENT_BINARY_DIR}/python/_constants.py" ONLY_IF_DIFFERENT)
file(REMOVE "${CMAKE_CURRENT_BINARY_DIR}/python/_constants.py.new")

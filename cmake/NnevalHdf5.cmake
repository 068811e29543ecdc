# The HDF5 C library as one target, nneval::hdf5, for whatever links it: a
# static build of Debian's hdf5 source package that cmake/build_hdf5.sh
# installs into a cache outside the clone, one per kind of build:
# - linux: native, position-independent, linked with the system's zlib;
# - linux-asan: built by clang with the sanitizers and libFuzzer's coverage,
#   for the fuzz targets (NNEVAL_HDF5_TARGET=linux-asan);
# - mingw: 64-bit Windows, linked with the static MinGW zlib, so that no hdf5
#   or zlib DLL is needed beside the executables.
# When the install is missing, the first configure builds it.
option(NNEVAL_WITH_HDF5 "Build HDF5 from Debian's source package and define the nneval::hdf5 target" ON)
if(NOT NNEVAL_WITH_HDF5)
  return()
endif()

set(NNEVAL_HDF5_VERSION 1.14.5)

if(MINGW)
  set(NNEVAL_HDF5_TARGET mingw)
else()
  set(NNEVAL_HDF5_TARGET linux CACHE STRING
      "Which static HDF5 build to link: linux, or linux-asan for sanitized fuzzing")
  set_property(CACHE NNEVAL_HDF5_TARGET PROPERTY STRINGS linux linux-asan)
  if(NOT NNEVAL_HDF5_TARGET MATCHES "^(linux|linux-asan)$")
    message(FATAL_ERROR "NNEVAL_HDF5_TARGET is ${NNEVAL_HDF5_TARGET}; linux or linux-asan")
  endif()
endif()

# The same default as cmake/build_hdf5.sh.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(hdf5_cache "$ENV{XDG_CACHE_HOME}/nneval")
else()
  set(hdf5_cache "$ENV{HOME}/.cache/nneval")
endif()
# Empty: the default for the version and target, worked out afresh, so that
# a build directory configured again for another target links that one.
set(NNEVAL_HDF5_DIR "" CACHE PATH
    "Install of the static HDF5 that cmake/build_hdf5.sh builds there when missing (empty: ~/.cache/nneval/hdf5-<version>-<target>)")
if(NNEVAL_HDF5_DIR STREQUAL "")
  set(hdf5_dir "${hdf5_cache}/hdf5-${NNEVAL_HDF5_VERSION}-${NNEVAL_HDF5_TARGET}")
else()
  set(hdf5_dir "${NNEVAL_HDF5_DIR}")
endif()

# The script does nothing when the install is there with its settings, and
# builds it again when they changed.
if(NOT EXISTS "${hdf5_dir}/nneval-build.stamp")
  message(STATUS "building HDF5 ${NNEVAL_HDF5_VERSION} from Debian's source package into "
                 "${hdf5_dir}; the first configure takes several minutes")
endif()
execute_process(COMMAND "${PROJECT_SOURCE_DIR}/cmake/build_hdf5.sh" "${NNEVAL_HDF5_TARGET}" "${hdf5_dir}"
                RESULT_VARIABLE hdf5_built)
if(NOT hdf5_built EQUAL 0 OR NOT EXISTS "${hdf5_dir}/lib/libhdf5.a")
  message(FATAL_ERROR
    "No HDF5 ${NNEVAL_HDF5_VERSION} (${NNEVAL_HDF5_TARGET}) in ${hdf5_dir}: "
    "cmake/build_hdf5.sh failed (see above).\n"
    "Set NNEVAL_HDF5_DIR to another place, or configure with -DNNEVAL_WITH_HDF5=OFF.")
endif()

add_library(nneval::hdf5 INTERFACE IMPORTED GLOBAL)
# HDF5's own export would also hand its POSIX feature macros to every file
# that includes hdf5.h; only the headers and libraries are wanted.
target_include_directories(nneval::hdf5 INTERFACE "${hdf5_dir}/include")
if(MINGW)
  # The toolchain looks for libraries only under the MinGW root; both files are
  # named here directly instead.
  set(mingw_zlib "${CMAKE_FIND_ROOT_PATH}/lib/libz.a")
  if(NOT EXISTS "${mingw_zlib}")
    message(FATAL_ERROR "No static MinGW-w64 zlib at ${mingw_zlib} (Debian: libz-mingw-w64-dev)")
  endif()
  # ws2_32 and wsock32 are what HDF5's export names; they are system DLLs,
  # imported only if something is used from them.
  target_link_libraries(nneval::hdf5 INTERFACE "${hdf5_dir}/lib/libhdf5.a" "${mingw_zlib}" ws2_32 wsock32)
else()
  # The system's zlib (zlib1g-dev), and what HDF5's export names besides.
  find_package(ZLIB REQUIRED)
  target_link_libraries(nneval::hdf5 INTERFACE "${hdf5_dir}/lib/libhdf5.a" ZLIB::ZLIB ${CMAKE_DL_LIBS} m)
endif()

# libdeflate as one target, nneval::libdeflate, for matfile:
# - on Linux, the system's (Debian: libdeflate-dev);
# - for MinGW, a static build of Debian's libdeflate source package (bookworm's
#   1.14, the version of libdeflate-dev) that cmake/build_hdf5.sh installs into
#   the cache beside HDF5's, as Debian ships no MinGW build of it; linked into
#   the executables, so that no libdeflate DLL is needed beside them.
# When the MinGW install is missing, the first configure builds it.
if(MINGW)
  set(NNEVAL_LIBDEFLATE_VERSION 1.14)
  # The same default as cmake/build_hdf5.sh.
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(libdeflate_cache "$ENV{XDG_CACHE_HOME}/nneval")
  else()
    set(libdeflate_cache "$ENV{HOME}/.cache/nneval")
  endif()
  set(NNEVAL_LIBDEFLATE_DIR "" CACHE PATH
      "Install of the static MinGW libdeflate that cmake/build_hdf5.sh builds there when missing (empty: ~/.cache/nneval/libdeflate-<version>-mingw)")
  if(NNEVAL_LIBDEFLATE_DIR STREQUAL "")
    set(libdeflate_dir "${libdeflate_cache}/libdeflate-${NNEVAL_LIBDEFLATE_VERSION}-mingw")
  else()
    set(libdeflate_dir "${NNEVAL_LIBDEFLATE_DIR}")
  endif()
  if(NOT EXISTS "${libdeflate_dir}/nneval-build.stamp")
    message(STATUS "building libdeflate ${NNEVAL_LIBDEFLATE_VERSION} for MinGW from Debian's "
                   "source package into ${libdeflate_dir}")
  endif()
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/cmake/build_hdf5.sh" libdeflate-mingw "${libdeflate_dir}"
                  RESULT_VARIABLE libdeflate_built)
  if(NOT libdeflate_built EQUAL 0 OR NOT EXISTS "${libdeflate_dir}/lib/libdeflate.a")
    message(FATAL_ERROR
      "No libdeflate ${NNEVAL_LIBDEFLATE_VERSION} (mingw) in ${libdeflate_dir}: "
      "cmake/build_hdf5.sh failed (see above).\n"
      "Set NNEVAL_LIBDEFLATE_DIR to another place, or configure with -DNNEVAL_WITH_LIBDEFLATE=OFF "
      "to inflate with zlib alone.")
  endif()
  set(libdeflate_include "${libdeflate_dir}/include")
  set(libdeflate_library "${libdeflate_dir}/lib/libdeflate.a")
else()
  find_path(NNEVAL_LIBDEFLATE_INCLUDE_DIR libdeflate.h)
  find_library(NNEVAL_LIBDEFLATE_LIBRARY NAMES libdeflate.a deflate)
  if(NOT NNEVAL_LIBDEFLATE_INCLUDE_DIR OR NOT NNEVAL_LIBDEFLATE_LIBRARY)
    message(FATAL_ERROR "libdeflate not found (Debian: libdeflate-dev); "
                        "configure with -DNNEVAL_WITH_LIBDEFLATE=OFF to inflate with zlib alone")
  endif()
  set(libdeflate_include "${NNEVAL_LIBDEFLATE_INCLUDE_DIR}")
  set(libdeflate_library "${NNEVAL_LIBDEFLATE_LIBRARY}")
endif()

add_library(nneval::libdeflate INTERFACE IMPORTED GLOBAL)
target_include_directories(nneval::libdeflate INTERFACE "${libdeflate_include}")
target_link_libraries(nneval::libdeflate INTERFACE "${libdeflate_library}")

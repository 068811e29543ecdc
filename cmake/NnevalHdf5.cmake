# The HDF5 C library as one target, nneval::hdf5, for whatever links it.
# - Linux and other native builds: the system's serial HDF5 (Debian:
#   libhdf5-dev, headers in /usr/include/hdf5/serial), through FindHDF5.
# - MinGW-w64: the static build of Debian's source package that
#   cmake/build_hdf5_mingw.sh installs outside the clone, linked with the
#   static MinGW zlib, so that no hdf5 or zlib DLL is needed beside the
#   executables.
option(NNEVAL_WITH_HDF5 "Find the HDF5 C library and define the nneval::hdf5 target" ON)
if(NOT NNEVAL_WITH_HDF5)
  return()
endif()

set(NNEVAL_HDF5_VERSION 1.10.8)

if(MINGW)
  # The same default as cmake/build_hdf5_mingw.sh.
  if(DEFINED ENV{NNEVAL_HDF5_MINGW_DIR})
    set(default_dir "$ENV{NNEVAL_HDF5_MINGW_DIR}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(default_dir "$ENV{XDG_CACHE_HOME}/nneval/hdf5-${NNEVAL_HDF5_VERSION}-mingw-w64")
  else()
    set(default_dir "$ENV{HOME}/.cache/nneval/hdf5-${NNEVAL_HDF5_VERSION}-mingw-w64")
  endif()
  set(NNEVAL_HDF5_MINGW_DIR "${default_dir}" CACHE PATH
      "Install of the static MinGW-w64 HDF5 that cmake/build_hdf5_mingw.sh builds")
  set(hdf5_dir "${NNEVAL_HDF5_MINGW_DIR}")
  # The script writes its stamp only once the install is complete.
  if(NOT EXISTS "${hdf5_dir}/nneval-build.stamp" OR NOT EXISTS "${hdf5_dir}/lib/libhdf5.a")
    message(FATAL_ERROR
      "No HDF5 ${NNEVAL_HDF5_VERSION} for MinGW-w64 in ${hdf5_dir}.\n"
      "Build it with: ${PROJECT_SOURCE_DIR}/cmake/build_hdf5_mingw.sh \"${hdf5_dir}\"\n"
      "or set NNEVAL_HDF5_MINGW_DIR to where it is, or configure with -DNNEVAL_WITH_HDF5=OFF.")
  endif()
  # The toolchain looks for libraries only under the MinGW root; both files are
  # named here directly instead.
  set(mingw_zlib "${CMAKE_FIND_ROOT_PATH}/lib/libz.a")
  if(NOT EXISTS "${mingw_zlib}")
    message(FATAL_ERROR "No static MinGW-w64 zlib at ${mingw_zlib} (Debian: libz-mingw-w64-dev)")
  endif()
  add_library(nneval::hdf5 INTERFACE IMPORTED GLOBAL)
  # HDF5's own export would also hand its POSIX feature macros to every
  # file that includes hdf5.h; only the headers and libraries are wanted.
  # ws2_32 and wsock32 are what HDF5's export names; they are system DLLs,
  # imported only if something is used from them.
  target_include_directories(nneval::hdf5 INTERFACE "${hdf5_dir}/include")
  target_link_libraries(nneval::hdf5 INTERFACE "${hdf5_dir}/lib/libhdf5.a" "${mingw_zlib}" ws2_32 wsock32)
else()
  # FindHDF5 compiles a C test program.
  enable_language(C)
  find_package(HDF5 1.10 REQUIRED COMPONENTS C)
  if(HDF5_IS_PARALLEL)
    message(FATAL_ERROR "Found a parallel (MPI) HDF5 in ${HDF5_INCLUDE_DIRS}; "
                        "the serial one is needed (Debian: libhdf5-dev, set HDF5_PREFER_PARALLEL=OFF)")
  endif()
  add_library(nneval::hdf5 INTERFACE IMPORTED GLOBAL)
  target_include_directories(nneval::hdf5 INTERFACE ${HDF5_C_INCLUDE_DIRS})
  target_compile_definitions(nneval::hdf5 INTERFACE ${HDF5_C_DEFINITIONS})
  # Debian's shared libhdf5 needs libcurl and some thirty libraries behind it
  # for a network driver the readers never use: every run would load them.
  # Its static archive brings only what is called; the libraries it lists are
  # linked as needed. CMake 3.25's hdf5::hdf5 target names a missing "z"
  # library on Debian, so it is not used.
  string(REGEX REPLACE "\\.so$" ".a" hdf5_archive "${HDF5_C_LIBRARY_hdf5}")
  if(HDF5_C_LIBRARY_hdf5 AND EXISTS "${hdf5_archive}")
    set(hdf5_deps ${HDF5_C_LIBRARIES})
    list(FILTER hdf5_deps EXCLUDE REGEX "libhdf5")
    target_link_libraries(nneval::hdf5 INTERFACE "${hdf5_archive}"
                          "-Wl,--push-state,--as-needed" ${hdf5_deps} "-Wl,--pop-state")
  elseif(HDF5_C_LIBRARY_hdf5)
    target_link_libraries(nneval::hdf5 INTERFACE "${HDF5_C_LIBRARY_hdf5}")
  else()
    target_link_libraries(nneval::hdf5 INTERFACE ${HDF5_C_LIBRARIES})
  endif()
endif()

#!/usr/bin/env bash
# Builds the HDF5 C library statically from Debian's own source package and
# installs it into a cache directory outside the clone, for one of:
#   linux       native, Release, position-independent (links into PIE programs)
#   linux-asan  clang with AddressSanitizer and UndefinedBehaviorSanitizer and
#               libFuzzer's coverage, so that fuzzing sees the library's faults
#   mingw       64-bit Windows with MinGW-w64, with the static MinGW zlib
#               (Debian ships no MinGW build of HDF5)
# or, as TARGET libdeflate-mingw, the libdeflate library statically for
# 64-bit Windows with MinGW-w64 (Debian ships no MinGW build of it either),
# from bookworm's source package, the version of Linux's libdeflate-dev.
#
# Usage: cmake/build_hdf5.sh TARGET [install-dir]
#   install-dir defaults to ${XDG_CACHE_HOME:-$HOME/.cache}/nneval/hdf5-<version>-TARGET,
#   or .../nneval/libdeflate-<version>-mingw
#   (cmake/NnevalHdf5.cmake and cmake/NnevalLibdeflate.cmake look in the same
#   place and run this script when the install is missing).
#
# Does nothing when that install is complete (its stamp file matches this
# script's version and settings). Remove the directory to build it again.
# Needs: dpkg-dev (dpkg-source), cmake (make for libdeflate), a C compiler for
# the target (gcc, clang, or g++-mingw-w64-x86-64 with wine64 and
# libz-mingw-w64-dev), zlib1g-dev for the Linux targets, and network access to
# the machine's Debian mirror.
#
# The source comes through a source list, package lists and cache of this
# script's own, from the mirror the machine's apt configuration already names:
# nothing in the machine's apt configuration or state is changed.
set -euo pipefail

package=hdf5
upstream_version=1.14.5
debian_version=1.14.5+repack-3 # trixie's hdf5
suite=trixie
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# The Debian archive the machine already uses: the first configured source
# of the machine's own release, in $mirror. apt lists what its sources.list
# and sources.list.d name, in either format; the files are read directly when
# apt has no package lists yet.
find_mirror() {
  codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
  # Each awk reads to the end: a writer cut off early would fail the pipe;
  # a source that gives nothing leaves the next one to try.
  mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null |
    awk -v c="$codename" '!found && $2 == c { print $1; found = 1 }' || true)
  if [ -z "$mirror" ]; then
    eval "$(apt-config shell etc_dir Dir::Etc/d list_file Dir::Etc::sourcelist/f parts_dir Dir::Etc::sourceparts/d)"
    mirror=$(
      {
        [ -f "$list_file" ] && cat "$list_file"
        for f in "$parts_dir"*.list; do [ -f "$f" ] && cat "$f"; done
      } | awk -v c="$codename" '
        { sub(/#.*/, "") }
        $1 ~ /^deb(-src)?$/ {
          i = 2
          if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
          if (!found && $(i + 1) == c) { print $i; found = 1 }
        }' || true
    )
  fi
  if [ -z "$mirror" ]; then
    mirror=$(
      for f in "$parts_dir"*.sources; do [ -f "$f" ] && { cat "$f"; echo; }; done |
        awk -v c="$codename" '
          function flush() {
            if (!found && enabled && uris != "" && (" " suites " ") ~ (" " c " ")) { split(uris, u, " "); print u[1]; found = 1 }
            uris = ""; suites = ""; enabled = 1
          }
          BEGIN { enabled = 1 }
          /^[ \t]*#/ { next }
          /^[ \t]*$/ { flush(); next }
          tolower($1) == "uris:" { $1 = ""; uris = $0 }
          tolower($1) == "suites:" { $1 = ""; suites = $0 }
          tolower($1) == "enabled:" { enabled = (tolower($2) != "no") }
          END { flush() }' || true
    )
  fi
  if [ -z "$mirror" ]; then
    echo "no Debian source for '$codename' in the machine's apt configuration; cannot fetch $package" >&2
    exit 1
  fi
  mirror=${mirror%/}
}

usage="usage: $0 linux|linux-asan|mingw|libdeflate-mingw [install-dir]
       $0 --print-mirror"
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
if [ "$1" = --print-mirror ]; then
  find_mirror
  printf '%s\n' "$mirror"
  exit 0
fi
target=$1
here=$(cd "$(dirname "$0")" && pwd)

if [ "$target" = libdeflate-mingw ]; then
  package=libdeflate
  upstream_version=1.14
  # bookworm's: the version Linux builds link (libdeflate-dev), so both
  # builds inflate with the same code.
  debian_version=1.14-1
  suite=bookworm
  target=mingw
fi
label="HDF5 $debian_version ($target)"
[ "$package" = hdf5 ] || label="$package $debian_version ($target)"

default_dir=${XDG_CACHE_HOME:-$HOME/.cache}/nneval/$package-$upstream_version-$target
prefix=${2:-$default_dir}
case $prefix in /*) ;; *) prefix=$PWD/$prefix ;; esac
stamp=$prefix/nneval-build.stamp

# Everything that decides what gets built; a stamp with other settings means
# the install is out of date.
if [ "$package" = libdeflate ]; then
  # The library's own Makefile (1.14 has no CMake build), for the static
  # library alone; with a MinGW compiler it names it libdeflatestatic.lib.
  libdeflate_make=(
    libdeflatestatic.lib
    CC=x86_64-w64-mingw32-gcc-posix
    AR=x86_64-w64-mingw32-ar
  )
  tools=(dpkg-source make flock x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-ar)
  settings="libdeflate $debian_version $target ${libdeflate_make[*]}"
else
  hdf5_options=(
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_STATIC_LIBS=ON
    -DONLY_SHARED_LIBS=OFF
    -DBUILD_TESTING=OFF
    -DHDF5_BUILD_TOOLS=OFF
    -DHDF5_BUILD_UTILS=OFF
    -DHDF5_BUILD_EXAMPLES=OFF
    -DHDF5_BUILD_HL_LIB=OFF
    -DHDF5_BUILD_CPP_LIB=OFF
    -DHDF5_BUILD_FORTRAN=OFF
    -DHDF5_BUILD_JAVA=OFF
    -DHDF5_BUILD_DOC=OFF
    -DHDF5_ENABLE_PARALLEL=OFF
    -DHDF5_ENABLE_THREADSAFE=OFF
    -DHDF5_ENABLE_SZIP_SUPPORT=OFF
    -DHDF5_ENABLE_Z_LIB_SUPPORT=ON
    -DHDF5_ALLOW_EXTERNAL_SUPPORT=NO
    -DHDF5_NO_PACKAGES=ON
  )
  tools=(dpkg-source cmake flock)
  case $target in
    linux)
      hdf5_options+=(
        -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_C_COMPILER=gcc
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON
      )
      tools+=(gcc)
      ;;
    linux-asan)
      sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
      hdf5_options+=(
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
        -DCMAKE_C_COMPILER=clang
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON
        "-DCMAKE_C_FLAGS=$sanitize -fsanitize=fuzzer-no-link"
        "-DCMAKE_EXE_LINKER_FLAGS=$sanitize"
      )
      tools+=(clang)
      ;;
    mingw)
      mingw_root=/usr/x86_64-w64-mingw32
      hdf5_options+=(
        -DCMAKE_BUILD_TYPE=Release
        "-DCMAKE_TOOLCHAIN_FILE=$here/mingw-w64-x86_64.cmake"
        "-DZLIB_INCLUDE_DIR=$mingw_root/include"
        "-DZLIB_LIBRARY=$mingw_root/lib/libz.a"
        -DHDF5_USE_ZLIB_STATIC=ON
      )
      tools+=(x86_64-w64-mingw32-gcc-posix wine wineserver)
      ;;
    *)
      echo "$usage" >&2
      exit 2
      ;;
  esac
  # The toolchain file's own path is not a setting: the same install serves
  # every clone.
  settings="hdf5 $debian_version $target ${hdf5_options[*]//$here\//}"
fi

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$settings" ]; then
  echo "$label is installed in $prefix"
  exit 0
fi

for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
if [ "$package" = hdf5 ] && [ "$target" = mingw ] && [ ! -f "$mingw_root/lib/libz.a" ]; then
  echo "$mingw_root/lib/libz.a is missing (libz-mingw-w64-dev)" >&2
  exit 1
fi
[ -f "$keyring" ] || { echo "$keyring is missing (debian-archive-keyring)" >&2; exit 1; }

find_mirror


mkdir -p "$(dirname "$prefix")"
# Two builds into the same directory at once would spoil both.
exec 9>"$prefix.lock"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$settings" ]; then
  echo "$label is installed in $prefix"
  exit 0
fi

# The directory is emptied before the build: only one this script made.
marker=$prefix/nneval-$package
if [ -d "$prefix" ] && [ -n "$(ls -A "$prefix")" ] && [ ! -f "$marker" ] && [ ! -f "$stamp" ]; then
  echo "$prefix is not empty and was not made by $0; name another directory" >&2
  exit 1
fi
started=$(date +%s)
rm -rf "$prefix"
mkdir -p "$prefix"
: >"$marker"
work=$prefix/build
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/source"

# apt with a source list, package lists and cache of its own.
cat >"$work/apt/sources.list" <<EOF
deb-src [signed-by=$keyring] $mirror $suite main
EOF
apt_own=(
  -o "Dir::Etc::SourceList=$work/apt/sources.list"
  -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$work/apt/lists"
  -o "Dir::Cache=$work/apt/cache"
  -o "APT::Sandbox::User=root"
)
echo "fetching Debian's $package $debian_version source package"
apt-get "${apt_own[@]}" -qq update
(cd "$work/source" && apt-get "${apt_own[@]}" -qq source "$package=$debian_version" >"$work/source.log" 2>&1) ||
  { tail -20 "$work/source.log" >&2; exit 1; }

if [ "$package" = libdeflate ]; then
  src=$work/source/libdeflate-$upstream_version
  [ -f "$src/Makefile" ] ||
    { echo "the source package did not unpack to $src with a Makefile" >&2; exit 1; }
  echo "building $label"
  make -C "$src" -j"${NNEVAL_HDF5_JOBS:-2}" "${libdeflate_make[@]}" >"$work/build.log" 2>&1 ||
    { tail -40 "$work/build.log" >&2; exit 1; }
  # Installed under the names a MinGW linker and compiler look for.
  mkdir -p "$prefix/include" "$prefix/lib"
  cp "$src/libdeflate.h" "$prefix/include/"
  cp "$src/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  cp "$src/COPYING" "$prefix/COPYING"
  if [ "${NNEVAL_HDF5_KEEP_BUILD:-0}" != 1 ]; then
    rm -rf "$work"
  fi
  printf '%s\n' "$settings" >"$stamp"
  echo "$label installed in $prefix in $(($(date +%s) - started)) s"
  exit 0
fi

src=$work/source/hdf5-$upstream_version+repack
if [ ! -f "$src/CMakeLists.txt" ]; then
  echo "the source package did not unpack to $src with a CMakeLists.txt" >&2
  exit 1
fi

# MinGW's configure checks run test programs under Wine; they write their
# answers to files in the current directory, so configure from inside the
# build tree.
if [ "$target" = mingw ]; then
  export WINEPREFIX=$work/wine-prefix WINEDEBUG=-all
fi
mkdir -p "$work/build"
echo "configuring HDF5 ($target)"
(cd "$work/build" && cmake -S "$src" -B . -DCMAKE_INSTALL_PREFIX="$prefix" "${hdf5_options[@]}" \
  >"$work/configure.log" 2>&1) ||
  { tail -40 "$work/configure.log" >&2; exit 1; }
echo "building HDF5 ($target)"
(cd "$work/build" && cmake --build . -j"${NNEVAL_HDF5_JOBS:-2}" >"$work/build.log" 2>&1) ||
  { tail -40 "$work/build.log" >&2; exit 1; }
(cd "$work/build" && cmake --install . >"$work/install.log" 2>&1) ||
  { tail -40 "$work/install.log" >&2; exit 1; }
[ -f "$prefix/include/hdf5.h" ] && [ -f "$prefix/lib/libhdf5.a" ] ||
  { echo "the install has no include/hdf5.h and lib/libhdf5.a" >&2; exit 1; }

if [ "$target" = mingw ]; then
  # Wine's server for the prefix that is about to go, and what it leaves in /tmp.
  wineserver -k >/dev/null 2>&1 || true
  sh "$here/../tests/wine_cleanup.sh"
fi
if [ "${NNEVAL_HDF5_KEEP_BUILD:-0}" != 1 ]; then
  rm -rf "$work"
fi
printf '%s\n' "$settings" >"$stamp"
echo "HDF5 $debian_version ($target) installed in $prefix in $(($(date +%s) - started)) s"

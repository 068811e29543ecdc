#!/usr/bin/env bash
# Builds the HDF5 C library for 64-bit Windows with MinGW-w64, statically, from
# Debian's own source package, and installs it into a cache directory outside
# the clone, so that the mingw preset links it into the executables. Debian
# ships no MinGW build of HDF5.
#
# Usage: cmake/build_hdf5_mingw.sh [install-dir]
#   install-dir defaults to $NNEVAL_HDF5_MINGW_DIR, else
#   ${XDG_CACHE_HOME:-$HOME/.cache}/nneval/hdf5-<version>-mingw-w64
#   (cmake/NnevalHdf5.cmake looks in the same place).
#
# Does nothing when that install is complete (its stamp file matches this
# script's settings). Remove the directory to build it again.
# Needs: dpkg-dev (dpkg-source), cmake, g++-mingw-w64-x86-64, wine64,
# libz-mingw-w64-dev, and network access to deb.debian.org.
# The source comes through a source list of this script's own: nothing in the
# machine's apt configuration or state is changed.
set -euo pipefail

upstream_version=1.10.8
debian_version=1.10.8+repack1-1 # bookworm's hdf5
suite=bookworm
mirror=http://deb.debian.org/debian
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

here=$(cd "$(dirname "$0")" && pwd)
toolchain=$here/mingw-w64-x86_64.cmake
mingw_root=/usr/x86_64-w64-mingw32

default_dir=${XDG_CACHE_HOME:-$HOME/.cache}/nneval/hdf5-$upstream_version-mingw-w64
prefix=${1:-${NNEVAL_HDF5_MINGW_DIR:-$default_dir}}
case $prefix in /*) ;; *) prefix=$PWD/$prefix ;; esac
stamp=$prefix/nneval-build.stamp

# Everything that decides what gets built; a stamp with other settings means
# the install is out of date.
hdf5_options=(
  -DCMAKE_BUILD_TYPE=Release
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
  -DHDF5_ENABLE_PARALLEL=OFF
  -DHDF5_ENABLE_THREADSAFE=OFF
  -DHDF5_ENABLE_SZIP_SUPPORT=OFF
  -DHDF5_ENABLE_Z_LIB_SUPPORT=ON
  -DHDF5_ALLOW_EXTERNAL_SUPPORT=NO
  "-DZLIB_INCLUDE_DIR=$mingw_root/include"
  "-DZLIB_LIBRARY=$mingw_root/lib/libz.a"
  -DZLIB_USE_STATIC_LIBS=ON
  # MinGW has unistd.h but not sys/wait.h, which HDF5 includes along with it.
  -DH5_HAVE_UNISTD_H:INTERNAL=0
)
settings="hdf5 $debian_version ${hdf5_options[*]}"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$settings" ]; then
  echo "HDF5 $debian_version for MinGW-w64 is installed in $prefix"
  exit 0
fi

for tool in dpkg-source cmake x86_64-w64-mingw32-gcc-posix wine; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
[ -f "$mingw_root/lib/libz.a" ] || { echo "$mingw_root/lib/libz.a is missing (libz-mingw-w64-dev)" >&2; exit 1; }

mkdir -p "$(dirname "$prefix")"
# Two builds into the same directory at once would spoil both.
exec 9>"$prefix.lock"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$settings" ]; then
  echo "HDF5 $debian_version for MinGW-w64 is installed in $prefix"
  exit 0
fi

# The directory is emptied before the build: only one this script made.
marker=$prefix/nneval-hdf5-mingw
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
echo "fetching Debian's hdf5 $debian_version source package"
apt-get "${apt_own[@]}" -qq update
(cd "$work/source" && apt-get "${apt_own[@]}" -qq source "hdf5=$debian_version" >/dev/null)
src=$(find "$work/source" -mindepth 1 -maxdepth 1 -type d -name 'hdf5-*' | head -1)
if [ -z "$src" ] || [ ! -f "$src/CMakeLists.txt" ]; then
  echo "no unpacked hdf5 source in $work/source" >&2
  exit 1
fi

# Configure checks run test programs under Wine; they write their answers to
# files in the current directory, so configure from inside the build tree.
export WINEPREFIX=$work/wine-prefix WINEDEBUG=-all
mkdir -p "$work/build"
echo "configuring HDF5 for MinGW-w64 (test programs run under Wine)"
(cd "$work/build" && cmake -S "$src" -B . -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
   -DCMAKE_INSTALL_PREFIX="$prefix" "${hdf5_options[@]}" >"$work/configure.log" 2>&1) ||
  { tail -40 "$work/configure.log" >&2; exit 1; }
echo "building HDF5"
(cd "$work/build" && cmake --build . -j"${NNEVAL_HDF5_JOBS:-2}" >"$work/build.log" 2>&1) ||
  { tail -40 "$work/build.log" >&2; exit 1; }
(cd "$work/build" && cmake --install . >"$work/install.log" 2>&1) ||
  { tail -40 "$work/install.log" >&2; exit 1; }
[ -f "$prefix/include/hdf5.h" ] || { echo "the install has no include/hdf5.h" >&2; exit 1; }

# Wine's server for the prefix that is about to go, and what it leaves in /tmp.
wineserver -k >/dev/null 2>&1 || true
sh "$here/../tests/wine_cleanup.sh"
if [ "${NNEVAL_HDF5_KEEP_BUILD:-0}" != 1 ]; then
  rm -rf "$work"
fi
printf '%s\n' "$settings" >"$stamp"
echo "HDF5 $debian_version for MinGW-w64 installed in $prefix in $(($(date +%s) - started)) s"

#!/bin/sh
# Checks the Windows build against the Linux one:
#   windows_check.sh LINUX_BIN WINDOWS_BIN EXAMPLE_DIR WORK_DIR
# - davor.dll exports exactly initDEDIRiz and sorv_Jv; nneval.exe imports
#   exactly those from davor.dll, and beside it only KERNEL32 and msvcrt, as
#   matv4.exe; no program needs a MinGW runtime, zlib, libdeflate or HDF5
#   DLL (the libraries are linked in statically);
# - on the same inputs, nneval.exe under Wine writes res.mat and Jv.mat
#   byte-identical to the Linux build's, with config.txt in LF or CR LF, with
#   a Ctrl-Z and text after it, and in a data directory named in scripts
#   outside the ANSI code page (CJK and accented Latin), also with inputs
#   saved as MATLAB 7.3, Octave text and Octave HDF5 files;
# - matv4.exe reads a file in that directory, and a missing input there is
#   named in UTF-8.
set -eu
linux=$1 windows=$2 example=$3 work=$4
objdump=x86_64-w64-mingw32-objdump
export WINEDEBUG=-all
# Wine converts file names and the environment between UTF-16 and the locale's
# encoding, which must hold every script.
export LC_ALL=C.UTF-8
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine}
# Whatever the outcome, the Wine server ends and what it leaves in /tmp goes.
here=$(dirname "$0")
trap 'sh "$here/wine_cleanup.sh"' EXIT

fail() { echo "windows check: $*" >&2; exit 1; }

# Runs COMMAND (wine and a program, after env settings) with standard output
# to OUT and standard error to ERR, and returns its exit status:
#   wine_run OUT ERR COMMAND...
# The programs checked here print a message whenever they fail, so a failure
# with nothing on standard error but Wine's own lines is a start that Wine
# failed, which says nothing of the program: it is tried again, five times
# at most.
wine_run() {
  out=$1 err=$2
  shift 2
  attempt=1
  while :; do
    status=0
    "$@" >"$out" 2>"$err" || status=$?
    [ "$status" -ne 0 ] || return 0
    grep -Evq '^(wine|wineserver|[0-9a-f]{4}:(err|fixme|warn|trace)):' "$err" && return "$status"
    if [ "$attempt" -ge 5 ]; then
      echo "windows check: Wine did not start the program in $attempt attempts (exit status $status; $*): $(cat "$err")" >&2
      return "$status"
    fi
    echo "windows check: Wine did not start the program (exit status $status); trying again" >&2
    attempt=$((attempt + 1))
    sleep 1
  done
}

# One Wine server for the whole check, up before the first program starts and
# kept until the end: a program started while the server of the one before
# it shuts down can fail to start.
wineserver -p || fail "the Wine server did not start"
mkdir -p "$work"
wine_run "$work/out" "$work/err" wine cmd /c exit || fail "Wine does not start programs"

# The Windows form of the path DIR (winepath is a program Wine starts too).
windows_path() {
  wine_run "$work/path" "$work/err" winepath -w "$1" && [ -s "$work/path" ] ||
    fail "winepath could not name $1: $(cat "$work/err")"
  cat "$work/path"
}

exports=$($objdump -p "$windows/davor.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\[/ && NR > 1 {print $NF}' | sort | tr '\n' ' ')
[ "$exports" = "initDEDIRiz sorv_Jv " ] || fail "davor.dll exports '$exports'"

imports=$($objdump -p "$windows/nneval.exe" |
  sed -n '/DLL Name: davor.dll/,/^$/p' | awk 'NR > 2 && NF == 3 {print $3}' | sort | tr '\n' ' ')
[ "$imports" = "initDEDIRiz sorv_Jv " ] || fail "nneval.exe imports '$imports' from davor.dll"

# Beside the engine, the system's core libraries only: a start that loads
# more (shell32.dll and what it pulls in) costs every run and every reading
# child tens of milliseconds under Wine.
for program in nneval matv4; do
  dlls=$($objdump -p "$windows/$program.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' |
    grep -v '^davor\.dll$' | sort | tr '\n' ' ')
  [ "$dlls" = "KERNEL32.dll msvcrt.dll " ] || fail "$program.exe loads the DLLs '$dlls'"
done

# The HDF5 link check, where built, links HDF5 whatever the programs use of it.
binaries="nneval.exe davor.dll matv4.exe"
[ ! -f "$windows/hdf5_link_check.exe" ] || binaries="$binaries hdf5_link_check.exe"
for binary in $binaries; do
  # DLL names are case-insensitive on Windows.
  dlls=$($objdump -p "$windows/$binary" | awk '/DLL Name:/ {print $3}' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
  case "$dlls" in
    *libstdc++*|*libgcc*|*libwinpthread*) fail "$binary needs MinGW runtime DLLs: $dlls" ;;
    *zlib1*|*libz*|*hdf5*|*deflate*) fail "$binary needs zlib, libdeflate or HDF5 DLLs: $dlls" ;;
  esac
done

make_inputs() {
  rm -rf "$1"
  mkdir -p "$1"
  for input in data specs v0 d_v0; do
    "$linux/matv4" from-csv "$input" "$example/$input.csv" "$1/$input.mat"
  done
}

make_inputs "$work/linux"
cp "$example/config.txt" "$work/linux/"
NN_DATA_DIR="$work/linux" "$linux/nneval"

# The name in UTF-8 bytes, so that the script does not depend on its locale.
named=$(printf 'named-\346\225\260\346\215\256-Jos\303\251')
for variant in lf crlf ctrl-z "$named"; do
  dir="$work/windows-$variant"
  make_inputs "$dir"
  case "$variant" in
    crlf) sed 's/$/\r/' "$example/config.txt" > "$dir/config.txt" ;;
    # What follows a Ctrl-Z never reaches the engine: a wrong gain would show.
    ctrl-z) { cat "$example/config.txt"; printf '\032\ngain=5\n'; } > "$dir/config.txt" ;;
    *) cp "$example/config.txt" "$dir/" ;;
  esac
  wdir=$(windows_path "$dir") || exit 1
  wine_run "$work/out" "$work/err" env NN_DATA_DIR="$wdir" wine "$windows/nneval.exe" ||
    fail "nneval.exe failed ($variant): $(cat "$work/err")"
  for result in res.mat Jv.mat; do
    cmp "$work/linux/$result" "$dir/$result" || fail "$result differs ($variant)"
  done
done

# Inputs as MATLAB 7.3 (written in MATLAB's layout by h5py), Octave text and
# Octave HDF5 (written by Octave) are read by the Windows build to the same
# results, in a plain directory and in the one named in scripts. The HDF5
# library opens these files by their names itself.
# The system's Python has Debian's h5py and scipy where another comes first on PATH.
python=python3
"$python" -c 'import h5py, scipy.io' 2>/dev/null || python=/usr/bin/python3
if "$python" -c 'import h5py, scipy.io' 2>/dev/null && command -v octave-cli >/dev/null 2>&1; then
  source="$work/formats-source"
  make_inputs "$source"
  "$python" - "$source/data.mat" "$source/data73.mat" <<'PY'
import sys, h5py, numpy, scipy.io
value = scipy.io.loadmat(sys.argv[1])["data"]
header = b"MATLAB 7.3 MAT-file, Platform: GLNXA64, Created on: Mon Dec 14 00:00:00 2026 HDF5 schema 1.00 ."
header = header.ljust(116, b" ") + b"\0" * 8 + b"\x00\x02" + b"IM"
with h5py.File(sys.argv[2], "w", userblock_size=512) as f:
    d = f.create_dataset("data", data=numpy.ascontiguousarray(value.T), chunks=True, compression="gzip")
    d.attrs["MATLAB_class"] = numpy.bytes_("double")
with open(sys.argv[2], "r+b") as f:
    f.write(header)
PY
  (cd "$source" && octave-cli --no-gui --norc --quiet --eval \
    "load('-mat4-binary', 'specs.mat'); save('-text', 'specs.txt', 'specs'); load('-mat4-binary', 'd_v0.mat'); save('-hdf5', 'd_v0.h5', 'd_v0');") \
    || fail "octave-cli could not write the inputs"
  for variant in formats "formats-$named"; do
    dir="$work/windows-$variant"
    make_inputs "$dir"
    cp "$example/config.txt" "$dir/"
    cp "$source/data73.mat" "$dir/data.mat"
    cp "$source/specs.txt" "$dir/specs.mat"
    cp "$source/d_v0.h5" "$dir/d_v0.mat"
    wdir=$(windows_path "$dir") || exit 1
  wine_run "$work/out" "$work/err" env NN_DATA_DIR="$wdir" wine "$windows/nneval.exe" ||
      fail "nneval.exe failed ($variant): $(cat "$work/err")"
    for result in res.mat Jv.mat; do
      cmp "$work/linux/$result" "$dir/$result" || fail "$result differs ($variant)"
    done
  done
else
  echo "windows check: h5py, scipy or octave-cli missing: MATLAB 7.3 and Octave inputs not checked"
fi

dir="$work/windows-$named"
wdir=$(windows_path "$dir") || exit 1
wine_run "$work/shown" "$work/err" wine "$windows/matv4.exe" show "$wdir\\res.mat" ||
  fail "matv4.exe show failed: $(cat "$work/err")"
shown=$(head -n 1 "$work/shown" | tr -d '\r')
expected=$("$linux/matv4" show "$work/linux/res.mat" | head -n 1 | sed 's/^[^:]*: //')
[ "$shown" = "$wdir\\res.mat: $expected" ] || fail "matv4.exe show in $dir printed '$shown'"

rm "$dir/v0.mat"
if wine_run "$work/out" "$work/missing.err" env NN_DATA_DIR="$wdir" wine "$windows/nneval.exe"; then
  fail "nneval.exe ran without v0.mat"
fi
printf 'cannot open input file %s/v0.mat: No such file or directory\r\ninput stream is not readable\r\nFailed to load data\r\n' \
  "$wdir" > "$work/missing.expected"
cmp "$work/missing.expected" "$work/missing.err" || fail "missing input reported as: $(cat "$work/missing.err")"
echo "windows check: exports, imports, results and names as expected"

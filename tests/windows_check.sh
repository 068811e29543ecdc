#!/bin/sh
# Checks the Windows build against the Linux one:
#   windows_check.sh LINUX_BIN WINDOWS_BIN EXAMPLE_DIR WORK_DIR
# - davor.dll exports exactly initDEDIRiz and sorv_Jv; nneval.exe imports
#   exactly those from davor.dll and needs no MinGW runtime or zlib DLL;
# - on the same inputs, nneval.exe under Wine writes res.mat and Jv.mat
#   byte-identical to the Linux build's, with config.txt in LF or CR LF.
set -eu
linux=$1 windows=$2 example=$3 work=$4
objdump=x86_64-w64-mingw32-objdump
export WINEDEBUG=-all

fail() { echo "windows check: $*" >&2; exit 1; }

exports=$($objdump -p "$windows/davor.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\[/ && NR > 1 {print $NF}' | sort | tr '\n' ' ')
[ "$exports" = "initDEDIRiz sorv_Jv " ] || fail "davor.dll exports '$exports'"

imports=$($objdump -p "$windows/nneval.exe" |
  sed -n '/DLL Name: davor.dll/,/^$/p' | awk 'NR > 2 && NF == 3 {print $3}' | sort | tr '\n' ' ')
[ "$imports" = "initDEDIRiz sorv_Jv " ] || fail "nneval.exe imports '$imports' from davor.dll"

for binary in nneval.exe davor.dll matv4.exe; do
  dlls=$($objdump -p "$windows/$binary" | awk '/DLL Name:/ {print $3}' | sort | tr '\n' ' ')
  case "$dlls" in
    *libstdc++*|*libgcc*|*libwinpthread*|*zlib1*) fail "$binary needs MinGW runtime or zlib DLLs: $dlls" ;;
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

for endings in lf crlf; do
  dir="$work/windows-$endings"
  make_inputs "$dir"
  if [ "$endings" = crlf ]; then
    sed 's/$/\r/' "$example/config.txt" > "$dir/config.txt"
  else
    cp "$example/config.txt" "$dir/"
  fi
  NN_DATA_DIR=$(winepath -w "$dir") wine "$windows/nneval.exe" || fail "nneval.exe failed ($endings)"
  for result in res.mat Jv.mat; do
    cmp "$work/linux/$result" "$dir/$result" || fail "$result differs ($endings)"
  done
done
echo "windows check: exports, imports and results as expected"

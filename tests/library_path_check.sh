#!/bin/sh
# nneval and matv4 look for the libraries they load beside themselves and in
# the system's places only, never in the directory they are run from: a
# library someone left there (a damaged one here) is not loaded.
#   library_path_check.sh NNEVAL MATV4 EXAMPLE_DIR WORK_DIR
set -eu
nneval=$1 matv4=$2 example=$3 work=$4
rm -rf "$work"
mkdir -p "$work/data"
cp "$example/config.txt" "$work/data/"
for input in data specs v0 d_v0; do
  "$matv4" from-csv "$input" "$example/$input.csv" "$work/data/$input.mat"
done
# Every library either program needs, as a file that no loader can load.
for library in $(ldd "$nneval" "$matv4" | sed -n 's/^[[:space:]]*\([^[:space:]]*\.so[^[:space:]]*\) =>.*/\1/p' | sort -u); do
  echo "not a library" >"$work/$library"
done
cd "$work"
if ! NN_DATA_DIR="$work/data" "$nneval"; then
  echo "library path check: nneval did not run from a directory holding stray libraries" >&2
  exit 1
fi
if ! "$matv4" show "$work/data/data.mat" >/dev/null; then
  echo "library path check: matv4 did not run from a directory holding stray libraries" >&2
  exit 1
fi
rm -rf "$work"

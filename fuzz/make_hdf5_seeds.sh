#!/bin/sh
# Writes the seed corpora of the HDF5 fuzz targets from the test fixtures:
#   make_hdf5_seeds.sh PYTHON_WITH_H5PY OCTAVE_CLI
# MATLAB 7.3 seeds are the files' HDF5 parts (read_mat73_fuzzer puts the
# 512-byte user block back); Octave seeds are whole files.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$1" "$here/../tests/fixtures/make_h5_fixtures.py" "$work/m"
"$2" --no-init-file --no-gui "$here/../tests/fixtures/make_octave_fixtures.m" "$work/o"
mkdir -p "$here/corpus/read_mat73" "$here/corpus/read_octave_hdf5"
for f in small_earliest small_latest_chunked jv_earliest_compact jv_latest_contiguous \
         jv_earliest_chunked_deflate char empty_0x3 second int64_chunked uint16_be_contiguous \
         class_vlen complex struct cell sparse lzf; do
  [ -f "$work/m/$f.mat" ] || f=$(echo "$f" | sed 's/_be_/_/')
  tail -c +513 "$work/m/$f.mat" > "$here/corpus/read_mat73/$f.h5"
done
for f in small small_range string bool_matrix empty_0x3 int8 float_scalar second cell struct \
         complex sparse; do
  cp "$work/o/$f.mat" "$here/corpus/read_octave_hdf5/$f.mat"
done
# Octave saves no chunked datasets itself; this seed has one in Octave's
# layout (shuffled, deflated, with Fletcher-32), for the reader's own chunk
# path.
"$1" - "$here/corpus/read_octave_hdf5/chunked_deflate.mat" <<'PY'
import sys
import h5py
import numpy as np
with h5py.File(sys.argv[1], "w") as f:
    x = f.create_group("x")
    x.attrs["OCTAVE_NEW_FORMAT"] = np.uint8(1)
    x.create_dataset("type", data=np.bytes_("matrix"))
    x.create_dataset("value", data=np.arange(24.0).reshape(6, 4) / 7, chunks=(3, 2),
                     shuffle=True, compression="gzip", fletcher32=True)
PY

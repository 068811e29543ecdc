#!/usr/bin/env python3
"""Writes two damaged MATLAB 7.3 files that reach the HDF5 library's global
heap, as reproducers of what the library does with such damage.

Both start as one small variable x (1 x 3 doubles) whose MATLAB_class is a
variable-length string, as some writers store it: the attribute then holds a
global heap ID (length, heap collection address, object index) and the
string itself lives in a global heap collection ("GCOL") of at least 4096
bytes.

  vlen-class-heap-index.h5  the string's address in the global heap, the
      object index of the attribute's heap ID, names object 65535 of a
      collection that has 2: bookworm's 1.10.8 reads past its table of
      objects and crashes (SIGSEGV in H5HG_read); 1.14.5 refuses it.
  vlen-class-heap-loops.h5  the collection's free-space object (index 0)
      says it is 0 bytes long, so the parser's position never moves: 1.14.5
      loops forever in H5HG__cache_heap_deserialize.

Like the other inputs of read_mat73, each file is the HDF5 part only: the
512-byte user block with the MAT-file header is put back by whoever reads
them (read_mat73_fuzzer, the tests).

usage: make_hdf5_known_limits.py OUTDIR
"""
import os
import struct
import sys

import h5py
import numpy as np

USER_BLOCK = 512


def heap_id_at(data, heap):
    """Where the attribute's heap ID (a 4-byte length of 6, "double", the
    collection's address, then a 4-byte object index) is, found by its
    bytes."""
    needle = struct.pack("<IQ", len("double"), heap)
    at = data.find(needle)
    if at < 0 or data.find(needle, at + 1) >= 0:
        sys.exit("no single heap ID for the collection at %d" % heap)
    return at


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    whole = os.path.join(out, "vlen-class.mat")
    with h5py.File(whole, "w", userblock_size=USER_BLOCK, libver="earliest") as f:
        d = f.create_dataset("x", data=np.array([[1.0], [2.0], [3.0]]))
        d.attrs["MATLAB_class"] = "double"
    with open(whole, "rb") as f:
        data = f.read()[USER_BLOCK:]
    os.remove(whole)

    heap = data.find(b"GCOL")
    if heap < 0 or data.find(b"GCOL", heap + 1) >= 0:
        sys.exit("no single global heap collection")
    # Addresses in the file count from the superblock, where the HDF5 part
    # begins.
    id_at = heap_id_at(data, heap)

    damaged = bytearray(data)
    damaged[id_at + 12:id_at + 16] = struct.pack("<I", 65535)
    with open(os.path.join(out, "vlen-class-heap-index.h5"), "wb") as f:
        f.write(damaged)

    # The collection: "GCOL", version, 3 reserved bytes, its size (8 bytes);
    # then objects of index (2), reference count (2), 4 reserved bytes, size
    # (8) and their bytes padded to 8; the last is the free space, index 0.
    size = struct.unpack_from("<Q", data, heap + 8)[0]
    at = heap + 16
    while at < heap + size:
        index, _, _, length = struct.unpack_from("<HHIQ", data, at)
        if index == 0:
            break
        at += 16 + (length + 7) // 8 * 8
    else:
        sys.exit("no free-space object in the collection")
    damaged = bytearray(data)
    damaged[at + 8:at + 16] = struct.pack("<Q", 0)
    with open(os.path.join(out, "vlen-class-heap-loops.h5"), "wb") as f:
        f.write(damaged)


main()

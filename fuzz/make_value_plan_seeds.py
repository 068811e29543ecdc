#!/usr/bin/env python3
"""Writes HDF5 files whose values lie in every way the readers plan and read
without the library, with h5py, into the fuzz seed corpora (which the
containment test reads as real files):

  python3 fuzz/make_value_plan_seeds.py   (a Python with h5py)

MATLAB 7.3 seeds are written with their 512-byte user block and kept
without it, as fuzz/make_hdf5_seeds.sh keeps the others; Octave seeds are
whole files.
"""
import os
import struct

import h5py
import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
mat73_dir = os.path.join(here, "corpus", "read_mat73")
octave_dir = os.path.join(here, "corpus", "read_octave_hdf5")


def set_class(obj, cls):
    """MATLAB_class as MATLAB writes it: NULLTERM, exactly the name's bytes."""
    raw = cls.encode()
    t = h5py.h5t.C_S1.copy()
    t.set_size(len(raw))
    t.set_strpad(h5py.h5t.STR_NULLTERM)
    space = h5py.h5s.create(h5py.h5s.SCALAR)
    attr = h5py.h5a.create(obj.id, b"MATLAB_class", t, space)
    attr.write(np.array(raw, dtype="S%d" % len(raw)), mtype=t)


def mat73(name, build):
    path = os.path.join(mat73_dir, name + ".h5.part")
    with h5py.File(path, "w", userblock_size=512, libver="earliest") as f:
        build(f)
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    with open(os.path.join(mat73_dir, name + ".h5"), "wb") as f:
        f.write(data[512:])


def grown(f):
    # Made resizable, then grown to 30 000 chunks of 2 x 2, of which four
    # were ever written.
    d = f.create_dataset("x", shape=(2, 2), maxshape=(None, None), chunks=(2, 2), dtype="<f8",
                         compression="gzip")
    d[...] = [[1.0, 2.0], [3.0, 4.0]]
    d.resize((200, 600))
    d[100:102, 300:302] = [[5.0, 6.0], [7.0, 8.0]]
    d[198:200, 598:600] = [[9.0, 10.0], [11.0, 12.0]]
    d[50:52, 10:12] = [[-1.5, 0.25], [1e300, -0.0]]
    set_class(d, "double")


def unwritten_fill(f):
    # Chunks of 2 x 2 over 5 x 4, some never written, a fill value of -2.5.
    d = f.create_dataset("x", shape=(5, 4), chunks=(2, 2), dtype="<f8", fillvalue=-2.5,
                         compression="gzip")
    d[0:2, 0:2] = [[1.0, 2.0], [3.0, 4.0]]
    d[4, 2:4] = [5.0, 6.0]
    set_class(d, "double")


def big_endian_contiguous(f):
    d = f.create_dataset("x", data=np.arange(12.0).reshape(3, 4) / 8 - 0.5, dtype=">f8")
    set_class(d, "double")


def big_endian_int16_chunked(f):
    d = f.create_dataset("x", data=(np.arange(35).reshape(5, 7) * 997 % 65536 - 32768),
                         dtype=">i2", chunks=(2, 3), shuffle=True, compression="gzip",
                         fletcher32=True)
    set_class(d, "int16")


def int32_unfiltered_chunks(f):
    d = f.create_dataset("x", data=np.arange(-10, 20, dtype="<i4").reshape(5, 6), chunks=(2, 4))
    set_class(d, "int32")


def int64_beyond_doubles(f):
    # Two values a double cannot hold, the first in the file's order not the
    # first in the matrix's.
    d = f.create_dataset("x", data=np.array([[1, 2, 2**53 + 3], [2**53 + 1, 5, 6]], dtype="<i8"),
                         chunks=(1, 2), compression="gzip")
    set_class(d, "int64")


def uint8_compact(f):
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_layout(h5py.h5d.COMPACT)
    data = np.array([[0, 255, 7], [128, 1, 2]], dtype="u1")
    space = h5py.h5s.create_simple(data.shape)
    dsid = h5py.h5d.create(f.id, b"x", h5py.h5t.STD_U8LE, space, dcpl=dcpl)
    dsid.write(h5py.h5s.ALL, h5py.h5s.ALL, data)
    set_class(f["x"], "uint8")


def chunk_stored_unfiltered(f):
    # A deflated dataset one of whose chunks was written past the filter:
    # its filter mask says so.
    d = f.create_dataset("x", shape=(4, 4), chunks=(2, 2), dtype="<f8", compression="gzip")
    d[...] = np.arange(16.0).reshape(4, 4)
    d.id.write_direct_chunk((2, 2), np.array([[-1.0, -2.0], [-3.0, -4.0]]).tobytes(),
                            filter_mask=1)
    set_class(d, "double")


def long_name(f):
    d = f.create_dataset("n" * 70000, data=np.array([[1.5, -2.0], [3.0, 4.0], [5e300, -0.0]]))
    set_class(d, "double")


def shared_stream(f):
    # Chunks of one value each whose index entries all point at the first
    # chunk's stream: patched below.
    d = f.create_dataset("x", shape=(8, 1), maxshape=(None, None), chunks=(1, 1024), dtype="<f8",
                         compression="gzip")
    d[...] = np.zeros((8, 1))
    set_class(d, "double")


def point_every_entry_at_one_chunk(path):
    """Points every entry of the earliest format's chunk B-tree leaves (no
    checksum) at the first entry's chunk: each entry is the chunk's size,
    filter mask, three offsets and its address."""
    with open(path, "rb") as f:
        b = bytearray(f.read())
    entry = 4 + 4 + 3 * 8
    first = None
    at = b.find(b"TREE")
    while at >= 0:
        if b[at + 4] == 1 and b[at + 5] == 0:
            used = struct.unpack_from("<H", b, at + 6)[0]
            p = at + 24
            for _ in range(used):
                if first is None:
                    first = (bytes(b[p:p + 4]), bytes(b[p + entry:p + entry + 8]))
                b[p:p + 4] = first[0]
                b[p + entry:p + entry + 8] = first[1]
                p += entry + 8
        at = b.find(b"TREE", at + 4)
    with open(path, "wb") as f:
        f.write(b)


def octave_string(path):
    # An Octave string whose character codes are stored as doubles, chunked
    # and deflated: -1 and -56 are 255 and 200.
    with h5py.File(path, "w") as f:
        x = f.create_group("x")
        x.attrs["OCTAVE_NEW_FORMAT"] = np.uint8(1)
        x.create_dataset("type", data=np.bytes_("string"))
        x.create_dataset("value", data=np.array([[-1.0], [65.0], [-56.0]]), chunks=(2, 1),
                         compression="gzip")


for name, build in [("grown_tiny_chunks", grown), ("unwritten_chunks_fill", unwritten_fill),
                    ("big_endian_contiguous", big_endian_contiguous),
                    ("big_endian_int16_chunked", big_endian_int16_chunked),
                    ("int32_unfiltered_chunks", int32_unfiltered_chunks),
                    ("uint8_compact", uint8_compact),
                    ("int64_beyond_doubles", int64_beyond_doubles),
                    ("chunk_stored_unfiltered", chunk_stored_unfiltered),
                    ("long_name", long_name), ("shared_stream", shared_stream)]:
    mat73(name, build)
point_every_entry_at_one_chunk(os.path.join(mat73_dir, "shared_stream.h5"))
octave_string(os.path.join(octave_dir, "string_chunked_doubles.mat"))

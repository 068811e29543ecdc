#!/usr/bin/python3
"""Whole runs of nneval on a compressed input against the peers' read alone.

usage: compressed_run.py [--before OLD_BIN_DIR] BIN_DIR WORK_DIR [RUNS] [SIZE]

Makes four data directories under WORK_DIR whose data.mat holds the same
SIZE x SIZE double (default 4000) of typical measured data, normal values
rounded to 3 decimals: MATLAB 7.3 chunked and deflated at level 3 in chunks
of 240 KB (written by h5py in MATLAB's layout), compressed Level 5 (scipy,
do_compression=True), Level 4, and Level 4 run through gzip (level 6, as
the gzip tool writes it); specs 10 x 1, v0 7 x 1 and d_v0 7 x 2 are small,
so that almost all of a run's bytes are data. Times, RUNS times each
(default 5), medians: nneval on each directory, with all processors and
with one (taskset -c 0), h5py reading the 7.3 dataset and scipy's loadmat
of the Level 5 file (the read alone, in a warm interpreter). With --before,
the nneval of OLD_BIN_DIR (an earlier build) is timed the same way, each
run alternating with the new one's. Inputs written by an earlier call for
the same SIZE are used again (a 16000 x 16000 set takes minutes to write).

Each run's peak memory is the kernel's count for a memory cgroup of its own
(cgroup v1 or v2, where this runs as root): unlike the process's peak
resident size, it counts files held in memory, such as what a gzip file
inflates to. Without such a cgroup the column shows the resident peak.
"""
import gzip
import os
import resource
import statistics
import subprocess
import sys
import time

import h5py
import numpy as np
import scipy.io

MB = 1000 * 1000
KINDS = ("v73", "v7", "v4", "v4gz")


def write_inputs(directory, data, kind):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "config.txt"), "w") as f:
        f.write("compressed inputs\noutputs=10\n")
    small = {"specs": np.arange(10.0).reshape(10, 1), "v0": np.arange(7.0).reshape(7, 1),
             "d_v0": np.ones((7, 2))}
    for name, value in small.items():
        scipy.io.savemat(os.path.join(directory, name + ".mat"), {name: value}, format="4")
    path = os.path.join(directory, "data.mat")
    if kind == "v4":
        scipy.io.savemat(path, {"data": data}, format="4")
    elif kind == "v4gz":
        scipy.io.savemat(path + ".tmp", {"data": data}, format="4")
        with open(path + ".tmp", "rb") as plain, gzip.open(path, "wb", compresslevel=6) as f:
            while True:
                piece = plain.read(1 << 24)
                if not piece:
                    break
                f.write(piece)
        os.remove(path + ".tmp")
    elif kind == "v7":
        scipy.io.savemat(path, {"data": data}, do_compression=True)
    else:
        with h5py.File(path, "w", userblock_size=512) as f:
            # HDF5's dimensions are MATLAB's reversed: the transpose's bytes
            # are the matrix in column-major order.
            d = f.create_dataset("data", data=data.T, chunks=(15, 2000), compression="gzip",
                                 compression_opts=3)
            d.attrs["MATLAB_class"] = np.bytes_("double")
        header = b"MATLAB 7.3 MAT-file, Platform: GLNXA64, written for a benchmark"
        header = header.ljust(116, b" ") + b"\0" * 8 + b"\x00\x02IM"
        with open(path, "r+b") as f:
            f.write(header)
    return path


def prepare(work, size):
    """Writes the three data directories under work, unless an earlier call
    wrote them for the same size; returns their data.mat paths by kind."""
    paths = {kind: os.path.join(work, kind, "data.mat") for kind in KINDS}
    stamp = os.path.join(work, "size")
    if not os.path.exists(stamp) or open(stamp).read() != str(size):
        if os.path.exists(stamp):
            os.remove(stamp)
        rng = np.random.default_rng(26)
        data = rng.standard_normal((size, size)).round(3)
        for kind in paths:
            write_inputs(os.path.join(work, kind), data, kind)
        del data
        with open(stamp, "w") as f:
            f.write(str(size))
    return paths


def cgroup_root():
    """Where a memory cgroup of our own can be made, and its version."""
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
        if "memory" in open("/sys/fs/cgroup/cgroup.subtree_control").read().split():
            return "/sys/fs/cgroup", 2
    elif os.path.isdir("/sys/fs/cgroup/memory"):
        return "/sys/fs/cgroup/memory", 1
    return None, 0


def timed(argv, env=None):
    """Seconds the command took, and its peak memory in bytes."""
    root, version = cgroup_root()
    group = None
    if root and os.geteuid() == 0:
        group = os.path.join(root, "nneval-bench-%d" % os.getpid())
        os.makedirs(group, exist_ok=True)
        # A fresh group's peak counts only what this run charges.
        if version == 1:
            open(os.path.join(group, "memory.max_usage_in_bytes"), "w").write("0")
    enter = (lambda: open(os.path.join(group, "cgroup.procs"), "w").write("0")) if group else None
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, preexec_fn=enter)
    _, status, usage = os.wait4(child.pid, 0)
    took = time.perf_counter() - start
    if status != 0:
        sys.exit("%s failed" % argv)
    peak = usage.ru_maxrss * 1024
    if group:
        name = "memory.max_usage_in_bytes" if version == 1 else "memory.peak"
        peak = int(open(os.path.join(group, name)).read())
        os.rmdir(group)
    return took, peak


def main():
    args = sys.argv[1:]
    before = None
    if args[:1] == ["--before"]:
        before, args = args[1], args[2:]
    if len(args) < 2:
        sys.exit(__doc__)
    bin_dir, work = args[0], args[1]
    runs = int(args[2]) if len(args) > 2 else 5
    size = int(args[3]) if len(args) > 3 else 4000
    paths = prepare(work, size)
    for kind, path in paths.items():
        print("%-4s data.mat %8.1f MB" % (kind, os.path.getsize(path) / MB))
    programs = [("", os.path.join(bin_dir, "nneval"))]
    if before:
        programs.insert(0, ("before: ", os.path.join(before, "nneval")))
    # Memory left unused for a while costs a virtual machine dearly to touch
    # again: a gigabyte is touched before each timed run (whole_run.py).
    warm = [os.path.join(bin_dir, "floor"), "touch-huge", str(1 << 30)]
    rows = []
    for kind in KINDS:
        for one in (False, True):
            env = dict(os.environ, NN_DATA_DIR=os.path.dirname(paths[kind]))
            took = {label: [] for label, _ in programs}
            peaks = {label: [] for label, _ in programs}
            for _ in range(runs):
                for label, nneval in programs:
                    argv = (["taskset", "-c", "0"] if one else []) + [nneval]
                    timed(warm)
                    seconds, peak = timed(argv, env)
                    took[label].append(seconds)
                    peaks[label].append(peak)
            for label, _ in programs:
                rows.append(("%snneval %s%s" % (label, kind, ", one processor" if one else ""),
                             statistics.median(took[label]), statistics.median(peaks[label])))

    def read_h5():
        with h5py.File(paths["v73"], "r") as f:
            return f["data"][...]

    def read_loadmat():
        return scipy.io.loadmat(paths["v7"])["data"]

    for label, read in (("h5py read of the 7.3 dataset", read_h5),
                        ("scipy loadmat of the Level 5 file", read_loadmat)):
        took = []
        for _ in range(runs):
            start = time.perf_counter()
            read()
            took.append(time.perf_counter() - start)
        rows.append((label, statistics.median(took), None))
    with open("/proc/uptime") as f:
        up = float(f.read().split()[0])
    print("load: %s; up %d h %02d min" % (open("/proc/loadavg").read().strip(), up // 3600,
                                          up % 3600 // 60))
    for label, seconds, peak in rows:
        memory = " %8.1f MB peak" % (peak / MB) if peak is not None else ""
        print("%-44s %7.3f s%s" % (label, seconds, memory))


if __name__ == "__main__":
    main()

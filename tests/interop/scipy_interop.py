"""Checks MAT files against an independent reader and writer (scipy.io).

usage: scipy_interop.py MATV4 NNEVAL WORKDIR

1. scipy writes matrices of every precision it has for Level 4 files;
   matv4 to-csv must print the same values.
2. matv4 from-csv writes matrices; scipy must read the same values.
3. nneval runs on inputs that scipy wrote; scipy must read res, Jv and t.
"""
import os
import shutil
import subprocess
import sys

import numpy as np
import scipy.io as sio


def check(condition, what):
    if not condition:
        print("FAILED:", what)
        sys.exit(1)


def csv_of(matv4, path):
    out = subprocess.run([matv4, "to-csv", path], capture_output=True, text=True, check=True).stdout
    rows = [line.split(",") for line in out.splitlines()]
    return np.array([[float(v) for v in row] for row in rows]) if rows else np.zeros((0, 0))


def main():
    matv4, nneval, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    base = np.array([[1, 2, 3], [40, 50, 60]])
    for dtype in ["float64", "float32", "int32", "int16", "uint16", "uint8"]:
        path = os.path.join(work, dtype + ".mat")
        sio.savemat(path, {"m": base.astype(dtype)}, format="4")
        check(np.array_equal(csv_of(matv4, path), base), "scipy-written " + dtype)
    for shape in [(1, 5), (5, 1), (7, 13)]:
        values = np.arange(np.prod(shape), dtype=float).reshape(shape) / 7.0
        path = os.path.join(work, "shape.mat")
        sio.savemat(path, {"m": values}, format="4")
        check(np.array_equal(csv_of(matv4, path), values), "scipy-written shape %s" % (shape,))

        csv = os.path.join(work, "m.csv")
        with open(csv, "w") as f:
            for row in values:
                f.write(",".join(repr(float(v)) for v in row) + "\n")
        ours = os.path.join(work, "ours.mat")
        subprocess.run([matv4, "from-csv", "ours", csv, ours], check=True)
        loaded = sio.loadmat(ours)
        check(np.array_equal(loaded["ours"], values), "matv4-written shape %s" % (shape,))

    data_dir = os.path.join(work, "run")
    os.makedirs(data_dir)
    with open(os.path.join(data_dir, "config.txt"), "w") as f:
        f.write("header\noutputs=3\n")
    inputs = {
        "data": np.arange(12.0).reshape(3, 4),
        "specs": np.ones((3, 1)),
        "v0": np.array([[1.0], [2.0]]),
        "d_v0": np.zeros((2, 2)),
    }
    for name, value in inputs.items():
        sio.savemat(os.path.join(data_dir, name + ".mat"), {name: value}, format="4")
    env = dict(os.environ, NN_DATA_DIR=data_dir)
    run = subprocess.run([nneval], env=env, capture_output=True, text=True)
    check(run.returncode == 0 and run.stderr == "", "nneval on scipy inputs: " + run.stderr)
    res = sio.loadmat(os.path.join(data_dir, "res.mat"))["res"]
    jv = sio.loadmat(os.path.join(data_dir, "Jv.mat"))["Jv"]
    t = sio.loadmat(os.path.join(data_dir, "t.mat"))["t"]
    check(res.shape == (3, 2) and jv.shape == (2, 6) and t.shape == (1, 1), "result shapes")
    check(np.array_equal(jv[1], 2 * res.reshape(-1)), "Jv rows follow res")
    check(t[0, 0] >= 0, "t is not negative")
    print("scipy interop: all checks passed")


if __name__ == "__main__":
    main()

"""Checks the Level 5 reader against files that scipy.io writes.

usage: scipy_level5.py MATV4 NNEVAL WORKDIR

1. scipy saves matrices of every class it writes in Level 5 files, with and
   without compression; matv4 to-csv must print the same values as for the
   same values saved as Level 4.
2. Files of several variables: the one named like the file is read wherever
   it stands; a file of one is read whatever its name; several of which none
   is named so are refused, naming them.
3. nneval on Level 5 inputs (compressed and not, and compressed files run
   through gzip) writes res.mat and Jv.mat byte-identical to a run on the
   same values saved as Level 4.
4. NetCDF files scipy writes, classic and 64-bit offset, are named as such.
"""
import gzip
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


def to_csv(matv4, path):
    run = subprocess.run([matv4, "to-csv", path], capture_output=True, text=True)
    check(run.returncode == 0, "matv4 to-csv %s: %s" % (path, run.stderr))
    return run.stdout


def read_back(matv4, path):
    """The values to-csv prints, whose lines and fields give the shape, or
    for an empty matrix, which has no CSV form, the shape matv4 shows: one
    process per file where the values say it all."""
    run = subprocess.run([matv4, "to-csv", path], capture_output=True, text=True)
    if run.returncode == 0:
        return run.stdout
    check(run.stderr.endswith("matrix has no CSV form\n"),
          "matv4 to-csv %s: %s" % (path, run.stderr))
    run = subprocess.run([matv4, "show", path], capture_output=True, text=True)
    check(run.returncode == 0, "matv4 show %s: %s" % (path, run.stderr))
    shape = run.stdout.splitlines()[0].split("  ")[1]
    rows, cols = (int(n) for n in shape.split(" x "))
    check(rows == 0 or cols == 0, "matv4 to-csv %s refused a %s matrix" % (path, shape))
    return shape


def main():
    matv4, nneval, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    level4 = os.path.join(work, "level4.mat")
    level5 = os.path.join(work, "level5.mat")
    signed = np.array([[-128, -1, 0], [1, 100, 127]])
    unsigned = np.array([[0, 1, 2], [200, 254, 255]])
    cases = []
    for dtype in ["int8", "int16", "int32", "int64", "float32", "float64"]:
        cases.append((dtype, signed.astype(dtype)))
    for dtype in ["uint8", "uint16", "uint32", "uint64"]:
        cases.append((dtype, unsigned.astype(dtype)))
    cases += [
        ("large int64", np.array([[2**53, -(2**53), 2**62]], dtype="int64")),
        ("large uint64", np.array([[2**64 - 2**11]], dtype="uint64")),
        ("fractions", np.arange(12.0).reshape(3, 4) / 7.0),
        ("logical", np.array([[True, False, True]])),
        ("row", np.arange(5.0).reshape(1, 5)),
        ("column", np.arange(5.0).reshape(5, 1)),
        ("empty 0 x 3", np.zeros((0, 3))),
        ("empty 3 x 0", np.zeros((3, 0))),
        ("empty 0 x 0", np.zeros((0, 0))),
    ]
    for label, value in cases:
        sio.savemat(level4, {"m": value.astype("float64")}, format="4")
        expected = read_back(matv4, level4)
        for compress in [False, True]:
            sio.savemat(level5, {"m": value}, format="5", do_compression=compress)
            check(read_back(matv4, level5) == expected, "%s (compressed: %s)" % (label, compress))

    # Text: the character codes, as a Level 4 text matrix holds them.
    for compress in [False, True]:
        sio.savemat(level5, {"s": "Mat\u00e9"}, format="5", do_compression=compress)
        check(to_csv(matv4, level5) == "77,97,116,233\n", "char (compressed: %s)" % compress)

    # Several variables.
    one = np.ones((2, 2))
    wanted = np.arange(6.0).reshape(2, 3)
    sio.savemat(level4, {"w": wanted}, format="4")
    expected = to_csv(matv4, level4)
    named = os.path.join(work, "data.mat")
    for compress in [False, True]:
        sio.savemat(named, {"a": one, "data": wanted, "z": one}, do_compression=compress)
        check(to_csv(matv4, named) == expected, "named variable not first (%s)" % compress)
        sio.savemat(level5, {"first": wanted}, do_compression=compress)
        check(to_csv(matv4, level5) == expected, "the only variable (%s)" % compress)
        sio.savemat(level5, {"first": wanted, "data": one}, do_compression=compress)
        run = subprocess.run([matv4, "to-csv", level5], capture_output=True, text=True)
        check(run.returncode == 1 and run.stderr ==
              "unsupported MAT variable in %s: it holds 2 variables (first, data) and none is "
              "named 'level5'; save the one to use as 'level5'\n" % level5,
              "several variables, none named like the file (%s): %s" % (compress, run.stderr))

    inputs = {
        "data": np.arange(12.0).reshape(3, 4) / 3.0,
        "specs": np.array([[1.0], [0.5], [-2.0]]),
        "v0": np.array([[1.0], [2.0]]),
        "d_v0": np.array([[0.25, 1.0], [3.0, -1.0]]),
    }
    runs = {}
    for form in ["4", "5", "5z", "5z.gz"]:
        data_dir = os.path.join(work, "run-" + form)
        os.makedirs(data_dir)
        with open(os.path.join(data_dir, "config.txt"), "w") as f:
            f.write("header\noutputs=3\n")
        for name, value in inputs.items():
            path = os.path.join(data_dir, name + ".mat")
            if form == "4":
                sio.savemat(path, {name: value}, format="4")
            else:
                # A workspace as MATLAB's plain save stores it: other variables first.
                sio.savemat(path, {"aaa": np.zeros((1, 1)), name: value}, format="5",
                            do_compression=form != "5")
            if form == "5z.gz":
                with open(path, "rb") as f:
                    plain = f.read()
                with open(path, "wb") as f:
                    f.write(gzip.compress(plain))
        run = subprocess.run([nneval], env=dict(os.environ, NN_DATA_DIR=data_dir),
                             capture_output=True, text=True)
        check(run.returncode == 0 and run.stderr == "", "nneval on %s inputs: %s" % (form, run.stderr))
        runs[form] = {}
        for result in ["res.mat", "Jv.mat"]:
            with open(os.path.join(data_dir, result), "rb") as f:
                runs[form][result] = f.read()
    check(runs["5"] == runs["4"], "results of uncompressed Level 5 inputs")
    check(runs["5z"] == runs["4"], "results of compressed Level 5 inputs")
    check(runs["5z.gz"] == runs["4"], "results of gzip-compressed Level 5 inputs")

    for version in [1, 2]:
        path = os.path.join(work, "netcdf%d.mat" % version)
        with sio.netcdf_file(path, "w", version=version) as f:
            f.createDimension("n", 3)
            f.createVariable("x", "d", ("n",))[:] = [1.0, 2.0, 3.0]
        run = subprocess.run([matv4, "show", path], capture_output=True, text=True)
        check(run.returncode == 1 and run.stderr == "unsupported MAT variable in %s: it is a "
              "NetCDF file, not a MAT-file\n" % path, "NetCDF version %d: %s" % (version, run.stderr))
    print("scipy Level 5: all checks passed")


if __name__ == "__main__":
    main()

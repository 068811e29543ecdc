#!/usr/bin/env python3
"""Whole-run benchmark of nneval against the floor of moving its bytes.

usage: whole_run.py BIN_DIR WORK_DIR [RUNS]
       whole_run.py --sweep [--large] BIN_DIR WORK_DIR [RUNS]

The first form makes one data directory (data 4000 x 4000, specs 10000 x 1,
v0 50000 x 1, d_v0 50000 x 40; R = 10000, K = 40) with make_bench_data; the
sweep makes one per size, data 1000^2, 4000^2 and 8000^2 (with --large also
16000^2, 2 GB, and 23000^2, 4.2 GB; they need about four times that in free
memory and twice in disk), with specs 10 x 1, v0 7 x 1 and d_v0 7 x 2, so
that almost all bytes are data. For each directory it alternates, RUNS times
(default 5):
  - nneval on it;
  - the floor: cat the four inputs to /dev/null, allocate and touch as many
    bytes of fresh memory as the seven matrices hold, and write as many bytes
    as the three results into the same directory.
Before each timed command as much memory as a run may hold (at least a
gigabyte) is touched, so that every figure starts from warm memory. Prints
medians of wall time and peak memory, and the ratios the goals are stated in;
the sweep prints them as one table, with the floor also taken with memory
advised for huge pages, as nneval advises its own. The engine call's own time,
which each run saves in t.mat, is shown too, with the rest of the run against
the huge-page floor: the floor moves bytes, and the engine's computing is not
the program's to cut.
"""
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time

MB = 1000 * 1000


def shapes_of(rows, cols, r, v, k):
    return {"data": (rows, cols), "specs": (r, 1), "v0": (v, 1), "d_v0": (v, k),
            "res": (r, k), "Jv": (k, r * k), "t": (1, 1)}


def timed(argv, env=None):
    """Runs argv; returns (seconds, peak resident bytes)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("%s failed with %d" % (argv[0], code))
    return seconds, usage.ru_maxrss * 1024


def engine_seconds(work):
    """The engine call's time as the run saved it: t.mat is a Level 4 1 x 1
    little-endian double, its value the file's last 8 bytes."""
    with open(os.path.join(work, "t.mat"), "rb") as f:
        return struct.unpack("<d", f.read()[-8:])[0]


def measure(bin_dir, work, sizes, runs):
    """Makes the data directory for sizes and returns the medians."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    subprocess.run([os.path.join(bin_dir, "make_bench_data"), work] + [str(s) for s in sizes],
                   check=True)
    shapes = shapes_of(*sizes)
    matrix_bytes = {name: 8 * r * c for name, (r, c) in shapes.items()}
    result_bytes = sum(matrix_bytes[n] for n in ("res", "Jv", "t"))
    all_bytes = sum(matrix_bytes.values())
    inputs = [os.path.join(work, n + ".mat") for n in ("data", "specs", "v0", "d_v0")]
    floor = os.path.join(bin_dir, "floor")
    # The machine may hand back memory that has not been used for a while only
    # slowly (a virtual machine's host backs it again page by page), so as
    # much as a run can hold is touched before every timed command.
    largest = max(matrix_bytes.values())
    warm = [floor, "touch-huge", str(max(1 << 30, all_bytes + 2 * largest + 32 * MB))]
    env = dict(os.environ, NN_DATA_DIR=work)

    runs_, peaks, floors, huge_floors, engines = [], [], [], [], []
    parts = {"read": [], "touch": [], "touch-huge": [], "write": []}
    for _ in range(runs):
        timed(warm)
        t, peak = timed([os.path.join(bin_dir, "nneval")], env)
        runs_.append(t)
        peaks.append(peak)
        engines.append(engine_seconds(work))

        timed(warm)
        read, _ = timed(["sh", "-c", "cat \"$@\" > /dev/null", "cat"] + inputs)
        timed(warm)
        touch, _ = timed([floor, "touch", str(all_bytes)])
        timed(warm)
        touch_huge, _ = timed([floor, "touch-huge", str(all_bytes)])
        timed(warm)
        write, _ = timed([floor, "write", os.path.join(work, "floor.bin"), str(result_bytes)])
        floors.append(read + touch + write)
        huge_floors.append(read + touch_huge + write)
        for name, value in (("read", read), ("touch", touch), ("touch-huge", touch_huge),
                            ("write", write)):
            parts[name].append(value)
    shutil.rmtree(work, ignore_errors=True)
    return {
        "runs": runs_, "floors": floors,
        "run": statistics.median(runs_), "floor": statistics.median(floors),
        "huge_floor": statistics.median(huge_floors),
        "engine": statistics.median(engines),
        "rest": statistics.median(r - e for r, e in zip(runs_, engines)),
        "parts": {k: statistics.median(v) for k, v in parts.items()},
        "peak": statistics.median(peaks), "all_bytes": all_bytes,
        "input_bytes": sum(matrix_bytes[n] for n in ("data", "specs", "v0", "d_v0")),
        "peak_goal": all_bytes + 2 * largest + 32 * MB,
    }


def report_one(m, runs):
    print("runs:                %d" % runs)
    print("nneval median:       %.3f s   (all: %s)" % (m["run"], " ".join("%.3f" % t for t in m["runs"])))
    print("floor median:        %.3f s   (all: %s)" % (m["floor"], " ".join("%.3f" % t for t in m["floors"])))
    print("floor parts:         " + ", ".join("%s %.3f s" % kv for kv in m["parts"].items()))
    print("time / floor:        %.2f     (goal: at most 2.00)" % (m["run"] / m["floor"]))
    print("huge-page floor:     %.3f s   (the floor touching memory advised for huge pages)"
          % m["huge_floor"])
    print("time / that floor:   %.2f" % (m["run"] / m["huge_floor"]))
    print("engine call:         %.3f s   (t.mat; the rest of the run %.3f s, %.2f x that floor)"
          % (m["engine"], m["rest"], m["rest"] / m["huge_floor"]))
    print("peak memory:         %.0f MB  (goal: at most %.0f MB = matrices + 2 x the largest + 32)"
          % (m["peak"] / MB, m["peak_goal"] / MB))


def main():
    args = sys.argv[1:]
    sweep = "--sweep" in args
    large = "--large" in args
    args = [a for a in args if a not in ("--sweep", "--large")]
    if len(args) not in (2, 3):
        sys.exit(__doc__)
    bin_dir, work = args[0], args[1]
    runs = int(args[2]) if len(args) > 2 else 5
    if not sweep:
        report_one(measure(bin_dir, work, (4000, 4000, 10000, 50000, 40), runs), runs)
        return
    sides = [1000, 4000, 8000] + ([16000, 23000] if large else [])
    print("| data | input | nneval | floor | run / floor | huge-page floor | run / that floor "
          "| engine call | rest / that floor | peak memory | peak goal |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for side in sides:
        m = measure(bin_dir, work, (side, side, 10, 7, 2), runs)
        print("| %d x %d | %.0f MB | %.3f s | %.3f s | %.2f | %.3f s | %.2f | %.3f s | %.2f "
              "| %.0f MB | %.0f MB |"
              % (side, side, m["input_bytes"] / MB, m["run"], m["floor"], m["run"] / m["floor"],
                 m["huge_floor"], m["run"] / m["huge_floor"], m["engine"],
                 m["rest"] / m["huge_floor"], m["peak"] / MB, m["peak_goal"] / MB),
              flush=True)


if __name__ == "__main__":
    main()

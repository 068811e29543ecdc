#!/usr/bin/env python3
"""Whole-run benchmark of nneval against the floor of moving its bytes.

usage: whole_run.py BIN_DIR WORK_DIR [RUNS]

Makes a data directory (data 4000 x 4000, specs 10000 x 1, v0 50000 x 1,
d_v0 50000 x 40; R = 10000, K = 40) with make_bench_data, then alternates,
RUNS times (default 5):
  - nneval on it;
  - the floor: cat the four inputs to /dev/null, allocate and touch as many
    bytes of fresh memory as the seven matrices hold, and write as many bytes
    as the three results into the same directory.
Before each timed command a gigabyte of memory is touched, so that every
figure starts from warm memory. Prints medians of wall time and peak memory,
and the ratios the goals are stated in.
"""
import os
import statistics
import subprocess
import sys
import time

MB = 1000 * 1000
SHAPES = {"data": (4000, 4000), "specs": (10000, 1), "v0": (50000, 1), "d_v0": (50000, 40),
          "res": (10000, 40), "Jv": (40, 400000), "t": (1, 1)}
MATRIX_BYTES = {name: 8 * r * c for name, (r, c) in SHAPES.items()}
RESULT_BYTES = sum(MATRIX_BYTES[n] for n in ("res", "Jv", "t"))


def timed(argv, env=None):
    """Runs argv; returns (seconds, peak resident bytes)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("%s failed with %d" % (argv[0], proc.returncode))
    return seconds, usage.ru_maxrss * 1024


def main():
    bin_dir, work = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    os.makedirs(work, exist_ok=True)
    subprocess.run([os.path.join(bin_dir, "make_bench_data"), work], check=True)
    inputs = [os.path.join(work, n + ".mat") for n in ("data", "specs", "v0", "d_v0")]
    floor = os.path.join(bin_dir, "floor")
    warm = [floor, "touch", str(1 << 30)]
    env = dict(os.environ, NN_DATA_DIR=work)

    run_times, run_peaks, floor_times, huge_floor_times = [], [], [], []
    parts = {"read": [], "touch": [], "touch-huge": [], "write": []}
    for _ in range(runs):
        timed(warm)
        t, peak = timed([os.path.join(bin_dir, "nneval")], env)
        run_times.append(t)
        run_peaks.append(peak)

        timed(warm)
        read, _ = timed(["sh", "-c", "cat \"$@\" > /dev/null", "cat"] + inputs)
        timed(warm)
        touch, _ = timed([floor, "touch", str(sum(MATRIX_BYTES.values()))])
        timed(warm)
        touch_huge, _ = timed([floor, "touch-huge", str(sum(MATRIX_BYTES.values()))])
        timed(warm)
        write, _ = timed([floor, "write", os.path.join(work, "floor.bin"), str(RESULT_BYTES)])
        floor_times.append(read + touch + write)
        huge_floor_times.append(read + touch_huge + write)
        for name, value in (("read", read), ("touch", touch), ("touch-huge", touch_huge),
                            ("write", write)):
            parts[name].append(value)
    os.remove(os.path.join(work, "floor.bin"))

    run_time = statistics.median(run_times)
    floor_time = statistics.median(floor_times)
    huge_floor_time = statistics.median(huge_floor_times)
    peak = statistics.median(run_peaks)
    all_bytes = sum(MATRIX_BYTES.values())
    largest = max(MATRIX_BYTES.values())
    peak_goal = all_bytes + 2 * largest + 32 * MB
    print("runs:                %d" % runs)
    print("nneval median:       %.3f s   (all: %s)" % (run_time, " ".join("%.3f" % t for t in run_times)))
    print("floor median:        %.3f s   (all: %s)" % (floor_time, " ".join("%.3f" % t for t in floor_times)))
    print("floor parts:         " + ", ".join("%s %.3f s" % (k, statistics.median(v))
                                              for k, v in parts.items()))
    print("time / floor:        %.2f     (goal: at most 2.00)" % (run_time / floor_time))
    print("huge-page floor:     %.3f s   (the floor touching memory advised for huge pages)"
          % huge_floor_time)
    print("time / that floor:   %.2f" % (run_time / huge_floor_time))
    print("peak memory:         %.0f MB  (goal: at most %.0f MB = matrices %.0f + 2 x %.0f + 32)"
          % (peak / MB, peak_goal / MB, all_bytes / MB, largest / MB))


if __name__ == "__main__":
    main()

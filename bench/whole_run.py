#!/usr/bin/python3
"""Whole-run benchmark of nneval against the floor of moving its bytes.

usage: whole_run.py [--vs OTHER_BIN_DIR] [--cases LETTERS] BIN_DIR WORK_DIR [RUNS]
       whole_run.py --sweep [--large] [--vs OTHER_BIN_DIR] BIN_DIR WORK_DIR [RUNS]

The first form measures the cases named by LETTERS (default "a", or "abc"
with --vs):
  a  one data directory made by make_bench_data: data 4000 x 4000, specs
     10000 x 1, v0 50000 x 1, d_v0 50000 x 40 (R = 10000, K = 40; 144 MB in,
     131 MB out);
  b  data 16000 x 16000 (2 GB), specs 10 x 1, v0 7 x 1, d_v0 7 x 2; skipped,
     with a line saying why, unless the machine has the memory (the run's
     peak goal and a gigabyte more) and WORK_DIR's file system the room (twice
     the inputs);
  c  the same 4000 x 4000 matrix of typical data (normal values rounded to 3
     decimals) saved as MATLAB 7.3, chunked and deflated, and as Level 4, with
     small specs, v0 and d_v0: the directories of compressed_run.py (needs
     h5py and scipy: run with /usr/bin/python3), written once and used again.
The sweep makes one data directory per size, data 1000^2, 4000^2 and 8000^2
(with --large also 16000^2 and 23000^2, 4.2 GB; they need about four times
that in free memory and twice in disk), with specs 10 x 1, v0 7 x 1 and d_v0
7 x 2, so that almost all bytes are data.

For each data directory it alternates, RUNS times (default 5): nneval of
BIN_DIR, then with --vs nneval of OTHER_BIN_DIR, then the floor: cat the
four inputs to /dev/null, allocate and touch as many bytes of fresh memory as
the seven matrices hold (plain pages, and again advised for huge pages, as
nneval advises its own), and write as many bytes as the three results into
the same directory. Before each timed command as much memory as a run may
hold (at least a gigabyte) is touched, so that every figure starts from warm
memory: on a virtual machine, memory left unused for a while can cost more
than a second per gigabyte to touch again. Prints, with the load and the
machine's uptime, medians of wall time, the floor and its parts, each build
against the floor and the huge-page floor, the engine call's own time (each
run saves it in t.mat; the floor does no computing), peak memory (the
largest process's ru_maxrss, from wait4 in `floor spawn`, which also times
each command) against the goal, and with --vs
the other build against the first.
"""
import atexit
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

MB = 1000 * 1000
GB = 1000 * MB


def shapes_of(rows, cols, r, v, k):
    return {"data": (rows, cols), "specs": (r, 1), "v0": (v, 1), "d_v0": (v, k),
            "res": (r, k), "Jv": (k, r * k), "t": (1, 1)}


# The small launcher that times each command and reads its peak from wait4
# (floor spawn): set by use_launcher before the first timed command.
LAUNCHER = []


def use_launcher(bin_dir):
    fd, out = tempfile.mkstemp(prefix="nneval-bench-", suffix=".spawn")
    os.close(fd)
    atexit.register(os.remove, out)
    LAUNCHER[:] = [os.path.join(bin_dir, "floor"), "spawn", out]


def timed(argv, env=None, check=True):
    """Runs argv; returns (seconds, peak resident bytes of its largest process),
    or with check=False (seconds, peak, exit status)."""
    code = subprocess.run(LAUNCHER + argv, env=env, stdout=subprocess.DEVNULL).returncode
    with open(LAUNCHER[2]) as f:
        seconds, kb = f.read().split()
    if check and code != 0:
        sys.exit("%s failed with %d" % (" ".join(argv), code))
    result = (float(seconds), int(kb) * 1024)
    return result if check else result + (code,)


def warm_command(bin_dir, nbytes):
    """The command that touches nbytes (at least a gigabyte) before a timed one:
    a virtual machine's host may back memory unused for a while again page by
    page, slowly."""
    return [os.path.join(bin_dir, "floor"), "touch-huge", str(max(1 << 30, nbytes))]


def machine_line():
    """The load and the uptime, which each report carries."""
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    with open("/proc/uptime") as f:
        up = float(f.read().split()[0])
    return "%s UTC; load %s; up %d h %02d min; %d processors" % (
        time.strftime("%Y-%m-%d %H:%M", time.gmtime()), load, up // 3600, up % 3600 // 60,
        os.cpu_count())


def engine_seconds(work):
    """The engine call's time as the run saved it: t.mat is a Level 4 1 x 1
    little-endian double, its value the file's last 8 bytes."""
    with open(os.path.join(work, "t.mat"), "rb") as f:
        return struct.unpack("<d", f.read()[-8:])[0]


def median_of(values):
    return statistics.median(values) if values else float("nan")


def measure(builds, dirs, sizes, runs):
    """Alternates the builds' runs and the floor on each of dirs (label ->
    data directory holding inputs for sizes), runs rounds. Returns
    {label: {"builds": {build label: medians}, "floor": ..., "parts": ...}}."""
    shapes = shapes_of(*sizes)
    matrix_bytes = {name: 8 * r * c for name, (r, c) in shapes.items()}
    result_bytes = sum(matrix_bytes[n] for n in ("res", "Jv", "t"))
    all_bytes = sum(matrix_bytes.values())
    peak_goal = all_bytes + 2 * max(matrix_bytes.values()) + 32 * MB
    floor = os.path.join(builds[0][1], "floor")
    warm = warm_command(builds[0][1], peak_goal)
    took = {d: {b: {"run": [], "peak": [], "engine": []} for b, _ in builds} for d in dirs}
    parts = {d: {p: [] for p in ("read", "touch", "touch-huge", "write")} for d in dirs}
    for _ in range(runs):
        for d, work in dirs.items():
            env = dict(os.environ, NN_DATA_DIR=work)
            for b, bin_dir in builds:
                timed(warm)
                t, peak = timed([os.path.join(bin_dir, "nneval")], env)
                took[d][b]["run"].append(t)
                took[d][b]["peak"].append(peak)
                took[d][b]["engine"].append(engine_seconds(work))
            inputs = [os.path.join(work, n + ".mat") for n in ("data", "specs", "v0", "d_v0")]
            for part, argv in (("read", ["sh", "-c", "cat \"$@\" > /dev/null", "cat"] + inputs),
                               ("touch", [floor, "touch", str(all_bytes)]),
                               ("touch-huge", [floor, "touch-huge", str(all_bytes)]),
                               ("write", [floor, "write", os.path.join(work, "floor.bin"),
                                          str(result_bytes)])):
                timed(warm)
                parts[d][part].append(timed(argv)[0])
            os.remove(os.path.join(work, "floor.bin"))
    out = {}
    for d in dirs:
        p = parts[d]
        floors = [r + t + w for r, t, w in zip(p["read"], p["touch"], p["write"])]
        huge = [r + t + w for r, t, w in zip(p["read"], p["touch-huge"], p["write"])]
        out[d] = {
            "floor": median_of(floors), "floors": floors, "huge_floor": median_of(huge),
            "parts": {k: median_of(v) for k, v in p.items()},
            "peak_goal": peak_goal, "input_bytes": sum(
                matrix_bytes[n] for n in ("data", "specs", "v0", "d_v0")),
            "builds": {b: {"run": median_of(m["run"]), "runs": m["run"],
                           "peak": median_of(m["peak"]), "engine": median_of(m["engine"]),
                           "rest": median_of([r - e for r, e in zip(m["run"], m["engine"])])}
                       for b, m in took[d].items()},
        }
    return out


def report(title, result, builds, runs):
    """Prints one case: per data directory, each build against the floors."""
    print("\n%s: %d rounds; %s" % (title, runs, machine_line()))
    for d, m in result.items():
        print("  %s: floor %.3f s (%s), huge-page floor %.3f s"
              % (d, m["floor"], ", ".join("%s %.3f" % kv for kv in m["parts"].items()),
                 m["huge_floor"]))
        print("    %-26s %8s %7s %8s %8s %9s %9s" % ("build", "median", "/floor", "/huge fl",
                                                    "engine", "rest/hfl", "peak MB"))
        for b, _ in builds:
            r = m["builds"][b]
            print("    %-26s %7.3fs %7.2f %8.2f %7.3fs %9.2f %9.0f"
                  % (b, r["run"], r["run"] / m["floor"], r["run"] / m["huge_floor"], r["engine"],
                     r["rest"] / m["huge_floor"], r["peak"] / MB))
            print("      all: " + " ".join("%.3f" % t for t in r["runs"]))
        print("    peak goal %.0f MB (matrices + 2 x the largest + 32 MB)" % (m["peak_goal"] / MB))
        if len(builds) == 2:
            a, b = (m["builds"][x]["run"] for x, _ in builds)
            print("    %s / %s: %.2f" % (builds[1][0], builds[0][0], b / a))
    if len(result) == 2:
        first, second = result
        for b, _ in builds:
            print("  %s: %s / %s %.2f" % (b, first, second, result[first]["builds"][b]["run"]
                                          / result[second]["builds"][b]["run"]))
    sys.stdout.flush()


def made_data(bin_dir, work, sizes):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    subprocess.run([os.path.join(bin_dir, "make_bench_data"), work] + [str(s) for s in sizes],
                   check=True)
    return work


def room_for(work, sizes):
    """Why the machine cannot take a run of sizes, or None."""
    shapes = shapes_of(*sizes)
    matrix_bytes = [8 * r * c for r, c in shapes.values()]
    needed = sum(matrix_bytes) + 2 * max(matrix_bytes) + 32 * MB + GB
    with open("/proc/meminfo") as f:
        info = dict(line.split(":", 1) for line in f)
    available = int(info["MemAvailable"].split()[0]) * 1024
    if available < needed:
        return "%.1f GB of memory available, %.1f GB needed" % (available / GB, needed / GB)
    os.makedirs(work, exist_ok=True)
    st = os.statvfs(work)
    disk = st.f_bavail * st.f_frsize
    inputs = sum(matrix_bytes[:4])
    if disk < 2 * inputs:
        return "%.1f GB free on %s, %.1f GB needed" % (disk / GB, work, 2 * inputs / GB)
    return None


def sweep(builds, work, runs, large):
    sides = [1000, 4000, 8000] + ([16000, 23000] if large else [])
    print(machine_line())
    print("| data | build | input | nneval | floor | run / floor | huge-page floor "
          "| run / that floor | engine call | rest / that floor | peak memory | peak goal |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    # A directory of its own under WORK_DIR, made and removed for each size:
    # nothing else in WORK_DIR is touched.
    place = os.path.join(work, "sweep")
    for side in sides:
        sizes = (side, side, 10, 7, 2)
        m = measure(builds, {"": made_data(builds[0][1], place, sizes)}, sizes, runs)[""]
        for b, _ in builds:
            r = m["builds"][b]
            print("| %d x %d | %s | %.0f MB | %.3f s | %.3f s | %.2f | %.3f s | %.2f | %.3f s "
                  "| %.2f | %.0f MB | %.0f MB |"
                  % (side, side, b, m["input_bytes"] / MB, r["run"], m["floor"],
                     r["run"] / m["floor"], m["huge_floor"], r["run"] / m["huge_floor"],
                     r["engine"], r["rest"] / m["huge_floor"], r["peak"] / MB,
                     m["peak_goal"] / MB), flush=True)
        shutil.rmtree(place, ignore_errors=True)


def main():
    args = sys.argv[1:]
    options = {"--vs": None, "--cases": None}
    flags = set()
    rest = []
    while args:
        a = args.pop(0)
        if a in options and args:
            options[a] = args.pop(0)
        elif a in ("--sweep", "--large"):
            flags.add(a)
        else:
            rest.append(a)
    if len(rest) not in (2, 3):
        sys.exit(__doc__)
    bin_dir, work = rest[0], os.path.abspath(rest[1])
    runs = int(rest[2]) if len(rest) > 2 else 5
    use_launcher(bin_dir)
    builds = [("A " + bin_dir, bin_dir)]
    if options["--vs"]:
        builds.append(("B " + options["--vs"], options["--vs"]))
    if "--sweep" in flags:
        sweep(builds, work, runs, "--large" in flags)
        return
    cases = options["--cases"] or ("abc" if options["--vs"] else "a")
    if "a" in cases:
        sizes = (4000, 4000, 10000, 50000, 40)
        d = made_data(bin_dir, os.path.join(work, "a"), sizes)
        report("(a) data 4000 x 4000, R = 10000, K = 40, Level 4",
               measure(builds, {"Level 4": d}, sizes, runs), builds, runs)
        shutil.rmtree(d)
    if "b" in cases:
        sizes = (16000, 16000, 10, 7, 2)
        why = room_for(work, sizes)
        if why:
            print("\n(b) data 16000 x 16000 skipped: %s" % why)
        else:
            d = made_data(bin_dir, os.path.join(work, "b"), sizes)
            report("(b) data 16000 x 16000 (2 GB), Level 4",
                   measure(builds, {"Level 4": d}, sizes, runs), builds, runs)
            shutil.rmtree(d)
    if "c" in cases:
        # Written by a process of its own: the kernel keeps this one's peak
        # memory, which the 128 MB matrix would raise, for each command forked.
        here = os.path.dirname(os.path.abspath(__file__))
        cwork = os.path.join(work, "c")
        made = subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, %r); "
                               "import compressed_run; compressed_run.prepare(%r, 4000)"
                               % (here, cwork)])
        if made.returncode != 0:
            print("\n(c) skipped: the inputs could not be written (compressed_run.py needs "
                  "h5py, scipy and numpy: run with /usr/bin/python3)")
            return
        paths = {k: os.path.join(cwork, k, "data.mat") for k in ("v73", "v4")}
        dirs = {"7.3 chunked": os.path.dirname(paths["v73"]),
                "Level 4": os.path.dirname(paths["v4"])}
        report("(c) typical data 4000 x 4000, MATLAB 7.3 chunked and deflated (%.0f MB) "
               "against Level 4" % (os.path.getsize(paths["v73"]) / MB),
               measure(builds, dirs, (4000, 4000, 10, 7, 2), runs), builds, runs)


if __name__ == "__main__":
    main()

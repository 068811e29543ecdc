#!/usr/bin/python3
"""A small run's fixed cost: nneval on tiny inputs against the least a program
must do with the same files.

usage: small_run.py [--vs OTHER_BIN_DIR] [--tmpfs DIR] BIN_DIR WORK_DIR [RUNS [SWEEP_RUNS]]

Makes a data directory of tiny Level 4 inputs (make_bench_data: data 10 x 10,
specs 2 x 1, v0 7 x 1, d_v0 7 x 2) in WORK_DIR (on a disk) and in a directory
of its own under the tmpfs DIR (default /dev/shm), and on each alternates,
RUNS times (default 40): nneval of BIN_DIR, with --vs nneval of
OTHER_BIN_DIR, the floor (`floor small`: read the four inputs whole and write
three files, each synced and renamed into place, then sync the directory),
the floor without its syncs (`floor small-unsynced`), `nneval --version` (the
program started, its libraries loaded, and ended, nothing read) and /bin/true
(a process started and ended, nothing else). Memory is warmed
before each timed command as in whole_run.py; each command is timed, and its
peak memory read from wait4, by `floor spawn`. Prints medians, the ratios to
the floor and peak memory, with the load and uptime.

Then the sweep throughput: SWEEP_RUNS (default 200) run directories holding
links to the same inputs and a config.txt each, as example/make_runs.sh makes
them, run with `xargs -0 -P 2 -n 1 sh example/run_one.sh NNEVAL`, alternating
the builds and the floor (`xargs ... floor small`), 3 times each: runs per
second, medians.

Last, where one run's time goes: `strace -f -ttt -T` of one run of
BIN_DIR's nneval in each place, split at its first look at the data
directory (before it: the process starting, the dynamic loader, the engine
library), its first temporary result file (before it: reading the inputs
and the engine call) and its end, with the time in fsync and rename, and
each child process's (HDF5 inputs are read in children) split at its first
look at the data directory (before it: the child's start, the HDF5 library's
included); and `strace -f -c -w` of another (the calls that took the most
wall-clock time). strace slows each system call, so these are shares, not
the run's own times: the untraced medians above (--version, the floor with
and without syncs) give the same parts without it.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

import whole_run

TINY = (10, 10, 2, 7, 2)
HERE = os.path.dirname(os.path.abspath(__file__))


def fs_type(path):
    out = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", path],
                         capture_output=True, text=True).stdout.strip()
    return out.splitlines()[0] if out else "unknown"


def alternate(commands, runs, warm, env_of=lambda label: None):
    """Times each of commands (label -> argv) once per round, warming memory
    before each; returns {label: (median seconds, median peak bytes, all)}."""
    took = {label: [] for label in commands}
    peaks = {label: [] for label in commands}
    for _ in range(runs):
        for label, argv in commands.items():
            whole_run.timed(warm)
            seconds, peak = whole_run.timed(argv, env_of(label))
            took[label].append(seconds)
            peaks[label].append(peak)
    return {label: (statistics.median(took[label]), statistics.median(peaks[label]), took[label])
            for label in commands}


def print_table(title, result, floor_label):
    print("\n%s; %s" % (title, whole_run.machine_line()))
    floor = result[floor_label][0]
    print("  %-34s %9s %8s %8s" % ("", "median", "/floor", "peak MB"))
    for label, (seconds, peak, _) in result.items():
        print("  %-34s %8.2fms %8.2f %8.1f" % (label, 1000 * seconds, seconds / floor, peak / 1e6))
    sys.stdout.flush()


def strace_summary(argv, env, top=8):
    """The system calls that took the most wall-clock time in one run, as
    strace -f -c -w counts them."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        subprocess.run(["strace", "-f", "-c", "-w", "-S", "time", "-o", out.name] + argv, env=env,
                       stdout=subprocess.DEVNULL, check=True)
        lines = out.read().splitlines()
    rows = [l for l in lines if re.match(r"\s*[0-9.]+\s+[0-9.]+\s+\d+\s+\d+", l)]
    return [lines[0]] + rows[:top] + [l for l in lines if l.strip().endswith("total")]


def strace_phases(argv, env, data_dir):
    """One run under strace -f -ttt -T, split into phases (see the docstring)."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        subprocess.run(["strace", "-f", "-ttt", "-T", "-o", out.name] + argv, env=env,
                       stdout=subprocess.DEVNULL, check=True)
        lines = out.read().splitlines()
    line_re = re.compile(r"^(\d+)\s+([0-9.]+)\s+(.*?)(?:\s+<([0-9.]+)>)?$")
    main_pid, start = None, None
    marks = {}
    spent = {"fsync": 0.0, "rename": 0.0}
    children = {}
    end = None
    for line in lines:
        m = line_re.match(line)
        if not m:
            continue
        pid, t, call, took = m.group(1), float(m.group(2)), m.group(3), m.group(4)
        if main_pid is None:
            main_pid, start = pid, t
        if pid == main_pid:
            if "dir" not in marks and data_dir in call:
                marks["dir"] = t
            if "save" not in marks and ".tmp" in call:
                marks["save"] = t
            if call.startswith("+++ exited"):
                end = t
        else:
            first, seen, _ = children.get(pid, (t, None, t))
            if seen is None and data_dir in call:
                seen = t
            children[pid] = (first, seen, t)
        name = call.split("(", 1)[0].split()[-1] if "(" in call else ""
        if took and name in ("fsync", "fdatasync"):
            spent["fsync"] += float(took)
        if took and name.startswith("rename"):
            spent["rename"] += float(took)
    if end is None or "dir" not in marks or "save" not in marks:
        return ["(strace output not understood)"]
    child_life = sum(last - first for first, _, last in children.values())
    child_start = sum((seen or last) - first for first, seen, last in children.values())
    return ["whole run under strace %.2f ms: start %.2f ms (exec to the data directory), "
            "inputs and engine %.2f ms, saving %.2f ms (fsync %.2f ms, rename %.2f ms); "
            "%d child processes, %.2f ms of their lives, %.2f ms of it before they "
            "looked at the data directory"
            % (1000 * (end - start), 1000 * (marks["dir"] - start),
               1000 * (marks["save"] - marks["dir"]), 1000 * (end - marks["save"]),
               1000 * spent["fsync"], 1000 * spent["rename"], len(children), 1000 * child_life,
               1000 * child_start)]


def breakdown(title, argv, env, data_dir):
    print("  %s:" % title)
    for line in strace_phases(argv, env, data_dir):
        print("    " + line)
    for line in strace_summary(argv, env):
        print("    " + line)
    sys.stdout.flush()


def sweep(builds, floor, place, runs, warm):
    """Runs per second of runs directories through xargs -P 2, medians of 3."""
    inputs = os.path.join(place, "tiny")
    sweep_dir = os.path.join(place, "sweep")
    shutil.rmtree(sweep_dir, ignore_errors=True)
    for i in range(runs):
        d = os.path.join(sweep_dir, "r%03d" % i)
        os.makedirs(d)
        for name in ("data", "specs", "v0", "d_v0"):
            os.symlink(os.path.join(inputs, name + ".mat"), os.path.join(d, name + ".mat"))
        with open(os.path.join(d, "config.txt"), "w") as f:
            f.write("point %d\noutputs=2\ngain=%d.5\n" % (i, i))
    run_one = os.path.join(HERE, "..", "example", "run_one.sh")
    find = "find \"$0\" -mindepth 1 -maxdepth 1 -type d -print0 | xargs -0 -P 2 -n 1 "
    commands = {label: ["sh", "-c", find + "sh \"$1\" \"$2\"", sweep_dir, run_one,
                        os.path.join(bin_dir, "nneval")] for label, bin_dir in builds}
    commands["floor small"] = ["sh", "-c", find + "\"$1\" small", sweep_dir, floor]
    result = alternate(commands, 3, warm)
    print("  sweep of %d runs, xargs -P 2, median of 3:" % runs)
    for label, (seconds, _, _) in result.items():
        print("    %-34s %7.3f s %8.1f runs/s %7.2f ms per run"
              % (label, seconds, runs / seconds, 1000 * seconds / runs))
    shutil.rmtree(sweep_dir)
    sys.stdout.flush()


def main():
    args = sys.argv[1:]
    other, tmpfs = None, "/dev/shm"
    rest = []
    while args:
        a = args.pop(0)
        if a == "--vs" and args:
            other = args.pop(0)
        elif a == "--tmpfs" and args:
            tmpfs = args.pop(0)
        else:
            rest.append(a)
    if len(rest) not in (2, 3, 4):
        sys.exit(__doc__)
    bin_dir, work = rest[0], os.path.abspath(rest[1])
    runs = int(rest[2]) if len(rest) > 2 else 40
    sweep_runs = int(rest[3]) if len(rest) > 3 else 200
    if shutil.which("strace") is None:
        sys.exit("small_run.py: strace not found")
    whole_run.use_launcher(bin_dir)
    builds = [("A " + bin_dir, bin_dir)] + ([("B " + other, other)] if other else [])
    floor = os.path.join(bin_dir, "floor")
    warm = whole_run.warm_command(bin_dir, 0)
    os.makedirs(work, exist_ok=True)
    shm = tempfile.mkdtemp(prefix="nneval-small-", dir=tmpfs)
    try:
        for place in (work, shm):
            data = whole_run.made_data(bin_dir, os.path.join(place, "tiny"), TINY)
            env = dict(os.environ, NN_DATA_DIR=data)
            commands = {label: [os.path.join(b, "nneval")] for label, b in builds}
            commands["floor small"] = [floor, "small", data]
            commands["floor small-unsynced"] = [floor, "small-unsynced", data]
            commands["nneval --version"] = [os.path.join(bin_dir, "nneval"), "--version"]
            commands["/bin/true"] = ["/bin/true"]
            result = alternate(commands, runs, warm, lambda label: env)
            print_table("tiny run in %s (%s), %d rounds" % (place, fs_type(place), runs), result,
                        "floor small")
            sweep(builds, floor, place, sweep_runs, warm)
            breakdown("where a run's time goes (%s)" % fs_type(place),
                      [os.path.join(bin_dir, "nneval")], env, data)
            shutil.rmtree(os.path.join(place, "tiny"))
    finally:
        shutil.rmtree(shm, ignore_errors=True)


if __name__ == "__main__":
    main()

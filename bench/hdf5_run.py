#!/usr/bin/python3
"""A run on small Octave HDF5 inputs against the same run on Level 4 inputs,
on Linux and, for the MinGW build, under Wine.

usage: hdf5_run.py [--vs OTHER_BIN_DIR] [--mingw MINGW_BIN_DIR [--mingw-vs OTHER_MINGW_BIN_DIR]]
                   BIN_DIR WORK_DIR [RUNS]

Makes two data directories in WORK_DIR with the same small values (data
10 x 10, specs 2 x 1, v0 7 x 1, d_v0 7 x 2, from make_bench_data): one of
Level 4 files, one of the four saved by Octave with `save -hdf5` (needs
octave-cli). On Linux it alternates, RUNS times (default 25), nneval of
BIN_DIR on each (with --vs also nneval of OTHER_BIN_DIR), the floor (`floor
small` on the Level 4 directory: read the four inputs, write three files each
synced and renamed into place, sync the directory), `nneval --version` and
/bin/true (a program started and ended, nothing read); memory is
warmed before each timed command and each is timed, with its peak memory from
wait4, by `floor spawn`, as in whole_run.py. Then one run of BIN_DIR's
nneval on the HDF5 inputs under strace (small_run.py's breakdown: its phases,
the time in child processes, which read the HDF5 inputs, and the costliest
calls).

With --mingw, the same under Wine: nneval.exe of MINGW_BIN_DIR (with
--mingw-vs also OTHER_MINGW_BIN_DIR's) on each directory, and `wine cmd /c
exit` and `nneval.exe --version` (Wine starting and ending a program,
nothing read), in a Wine prefix
of the benchmark's own (WORK_DIR/wine-prefix, kept for the next call: making
it takes a minute), with one Wine server kept up by `wineserver -p` for the
whole measurement and stopped after it. A program Wine fails to start (exit
status not 0, nothing of the program's own on standard error) is started
again, five times at most; the count of such restarts is printed. Prints
medians, their ratios, and peak memory, with the load and uptime.
"""
import os
import shutil
import statistics
import subprocess
import sys

import small_run
import whole_run

HERE = os.path.dirname(os.path.abspath(__file__))
INPUTS = ("data", "specs", "v0", "d_v0")


def make_dirs(bin_dir, work):
    v4 = whole_run.made_data(bin_dir, os.path.join(work, "v4"), small_run.TINY)
    h5 = os.path.join(work, "hdf5")
    shutil.rmtree(h5, ignore_errors=True)
    os.makedirs(h5)
    shutil.copy(os.path.join(v4, "config.txt"), h5)
    script = " ".join("load('-mat4-binary', '%s/%s.mat'); save('-hdf5', '%s/%s.mat', '%s');"
                      % (v4, n, h5, n, n) for n in INPUTS)
    subprocess.run(["octave-cli", "--no-gui", "--norc", "--quiet", "--eval", script], check=True)
    return v4, h5


def wine_timed(argv, env, restarts):
    """Timed as whole_run.timed, starting again a program that Wine failed to
    start; restarts[0] counts those."""
    for _ in range(5):
        seconds, peak, code = whole_run.timed(argv, env, check=False)
        if code == 0:
            return seconds, peak
        restarts[0] += 1
    sys.exit("%s failed 5 times" % " ".join(argv))


def under_wine(builds, dirs, runs, work, warm):
    prefix = os.path.join(work, "wine-prefix")
    os.makedirs(prefix, exist_ok=True)
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", LC_ALL="C.UTF-8")
    restarts = [0]
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        # The first program in a new prefix makes it, partly after it ends:
        # not timed, and waited for before the measurement.
        wine_timed(["wine", "cmd", "/c", "exit"], env, restarts)
        subprocess.run(["wineserver", "-w"], env=env)
    subprocess.run(["wineserver", "-p"], env=env, check=True)
    try:
        wine_timed(["wine", "cmd", "/c", "exit"], env, restarts)
        commands = {}
        for label, bin_dir in builds:
            for kind, d in dirs.items():
                commands["%s, %s" % (label, kind)] = (
                    ["wine", os.path.join(bin_dir, "nneval.exe")],
                    dict(env, NN_DATA_DIR="Z:" + d.replace("/", "\\")))
        commands["wine cmd /c exit"] = (["wine", "cmd", "/c", "exit"], env)
        commands["wine nneval.exe --version"] = (
            ["wine", os.path.join(builds[0][1], "nneval.exe"), "--version"], env)
        took = {label: [] for label in commands}
        peaks = {label: [] for label in commands}
        for _ in range(runs):
            for label, (argv, e) in commands.items():
                whole_run.timed(warm)
                seconds, peak = wine_timed(argv, e, restarts)
                took[label].append(seconds)
                peaks[label].append(peak)
        result = {label: (statistics.median(took[label]),
                          statistics.median(peaks[label]), took[label])
                  for label in commands}
        small_run.print_table("under Wine (%s), %d rounds; restarts of a failed Wine start: %d"
                              % (subprocess.run(["wine", "--version"], capture_output=True,
                                                text=True, env=env).stdout.strip(), runs,
                                 restarts[0]), result, "wine nneval.exe --version")
        ratios(builds, result)
    finally:
        subprocess.run(["sh", os.path.join(HERE, "..", "tests", "wine_cleanup.sh")], env=env)


def ratios(builds, result):
    for label, _ in builds:
        print("  %s: hdf5 / Level 4 %.2f" % (label, result["%s, hdf5" % label][0]
                                             / result["%s, Level 4" % label][0]))
    if len(builds) == 2:
        for kind in ("Level 4", "hdf5"):
            a, b = (result["%s, %s" % (label, kind)][0] for label, _ in builds)
            print("  %s: B / A %.2f" % (kind, b / a))
    sys.stdout.flush()


def main():
    args = sys.argv[1:]
    options = {"--vs": None, "--mingw": None, "--mingw-vs": None}
    rest = []
    while args:
        a = args.pop(0)
        if a in options and args:
            options[a] = args.pop(0)
        else:
            rest.append(a)
    if len(rest) not in (2, 3) or (options["--mingw-vs"] and not options["--mingw"]):
        sys.exit(__doc__)
    bin_dir, work = rest[0], os.path.abspath(rest[1])
    runs = int(rest[2]) if len(rest) > 2 else 25
    whole_run.use_launcher(bin_dir)
    warm = whole_run.warm_command(bin_dir, 0)
    needed = ["octave-cli", "strace"] + (["wine", "wineserver"] if options["--mingw"] else [])
    missing = [tool for tool in needed if shutil.which(tool) is None]
    if missing:
        sys.exit("hdf5_run.py: %s not found" % ", ".join(missing))
    v4, h5 = make_dirs(bin_dir, work)
    dirs = {"Level 4": v4, "hdf5": h5}

    builds = [("A " + bin_dir, bin_dir)] + ([("B " + options["--vs"], options["--vs"])]
                                            if options["--vs"] else [])
    commands, envs = {}, {}
    for label, b in builds:
        for kind, d in dirs.items():
            name = "%s, %s" % (label, kind)
            commands[name] = [os.path.join(b, "nneval")]
            envs[name] = dict(os.environ, NN_DATA_DIR=d)
    commands["floor small"] = [os.path.join(bin_dir, "floor"), "small", v4]
    commands["nneval --version"] = [os.path.join(bin_dir, "nneval"), "--version"]
    commands["/bin/true"] = ["/bin/true"]
    result = small_run.alternate(commands, runs, warm, lambda label: envs.get(label))
    small_run.print_table("Linux, %s (%s), %d rounds" % (work, small_run.fs_type(work), runs),
                          result, "floor small")
    ratios(builds, result)
    small_run.breakdown("where a run on the HDF5 inputs spends its time",
                        [os.path.join(bin_dir, "nneval")], dict(os.environ, NN_DATA_DIR=h5), h5)

    if options["--mingw"]:
        mingw = [("A " + options["--mingw"], options["--mingw"])]
        if options["--mingw-vs"]:
            mingw.append(("B " + options["--mingw-vs"], options["--mingw-vs"]))
        under_wine(mingw, dirs, runs, work, warm)


if __name__ == "__main__":
    main()

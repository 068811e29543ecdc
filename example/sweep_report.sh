#!/bin/sh
# A summary of a sweep made with make_runs.sh and run with run_one.sh (by
# xargs, by Slurm, or by hand): one line per data directory in RUNS,
#   NAME  ok      SECONDS
#   NAME  ok      SECONDS  NOTE (see LOG)
#   NAME  failed  SECONDS  exit STATUS: REASON (see LOG)
# where SECONDS is the engine's time from t.mat (- when nneval failed), NOTE
# the first line of a good run's log (nneval's note that it undid a save an
# earlier run left interrupted), REASON the line of nneval.log that names the
# file and what is wrong with it, and LOG the full path of that log, which
# holds the other lines; then a line with the counts. With --failed, only the
# failed run directories are printed, one absolute path a line in the form of
# runs.txt, to run them again. Exit status 1 when any run failed. MATV4
# (default: matv4 on PATH) reads t.mat.
# However many runs, the report takes one awk and one matv4 (or a few, as
# xargs splits a long list of files).
#   sweep_report.sh [--failed] RUNS
set -u
only_failed=no
if [ "${1:-}" = --failed ]; then
  only_failed=yes
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: sweep_report.sh [--failed] RUNS" >&2
  exit 2
fi
runs=$(cd "$1" && pwd) || exit 2
matv4=${MATV4:-matv4}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/sweep_report.XXXXXX") || exit 2
trap 'rm -rf "$scratch"' EXIT
trap 'exit 2' HUP INT TERM

# The run directories' names, each ended by a slash (which no name holds), and
# their t.mat files, each ended by a zero byte, in the same order.
total=0
for dir in "$runs"/*/; do
  [ -d "$dir" ] || continue
  name=${dir%/}
  printf '%s/' "${name##*/}" >&3
  printf '%st.mat\000' "$dir" >&4
  total=$((total + 1))
done 3>"$scratch/names" 4>"$scratch/t-files"
if [ "$total" -eq 0 ]; then
  echo "$runs: no run directories" >&2
  exit 2
fi
# One line per t.mat, empty where it cannot be read; none at all where matv4
# is not found.
xargs -0 "$matv4" scalars <"$scratch/t-files" >"$scratch/seconds" 2>/dev/null

# Numbers are read and written with a point, whatever the user's locale.
LC_ALL=C NAMES=$scratch/names SECONDS_FILE=$scratch/seconds RUNS=$runs ONLY_FAILED=$only_failed awk '
  # The text of file as the shell reads it with $(cat file): its lines, the
  # line breaks at its end dropped. found is 0 where it cannot be read.
  function contents(file,    line, text, r) {
    text = ""
    found = 0
    while ((r = (getline line < file)) > 0) {
      text = text (found ? "\n" : "") line
      found = 1
    }
    close(file)
    if (r == 0) found = 1
    sub(/\n+$/, "", text)
    return text
  }
  # The most specific line of a log: the lines that only frame others (the
  # summary of failed inputs, the line before a damaged input'"'"'s own, notes
  # about an earlier interrupted save) are passed over; the first line when
  # only such lines are there. lines is 0 for an empty log.
  function reason(file,    line, first, got) {
    lines = 0
    got = 0
    while ((getline line < file) > 0) {
      if (++lines == 1) first = line
      if (line ~ /^input stream left in error state$/ || line ~ /^input stream is not readable$/) continue
      if (line ~ /^Failed to load data$/) continue
      if (line ~ /^undid an interrupted save: / || line ~ /^a damaged record of an interrupted save is removed: /) continue
      got = 1
      break
    }
    close(file)
    return got ? line : first
  }
  # The first line of a log; lines is 0 for an empty log.
  function firstLine(file,    line) {
    lines = (getline line < file) > 0
    close(file)
    return lines ? line : ""
  }
  BEGIN {
    runs = ENVIRON["RUNS"]
    onlyFailed = ENVIRON["ONLY_FAILED"] == "yes"
    RS = "/"
    total = 0
    while ((getline name < ENVIRON["NAMES"]) > 0) names[++total] = name
    close(ENVIRON["NAMES"])
    RS = "\n"
    failed = 0
    for (i = 1; i <= total; i++) {
      name = names[i]
      dir = runs "/" name
      logFile = dir "/nneval.log"
      if ((getline value < ENVIRON["SECONDS_FILE"]) <= 0) value = ""
      why = ""
      status = contents(dir "/nneval.status")
      if (!found) {
        why = "no exit status: not run, still running or stopped"
      } else if (status != "0") {
        why = "exit " status
        text = reason(logFile)
        if (lines > 0) why = why ": " text " (see " logFile ")"
      }
      # t.mat is this run'"'"'s own only when nneval itself exited 0.
      seconds = "-"
      if (found && (status == "0" || status == "3")) seconds = value == "" ? "?" : sprintf("%.6f", value)
      if (why == "") {
        if (onlyFailed) continue
        note = firstLine(logFile)
        if (lines) {
          printf "%-24s %-6s %10s  %s\n", name, "ok", seconds, note " (see " logFile ")"
        } else {
          printf "%-24s %-6s %10s\n", name, "ok", seconds
        }
      } else {
        failed++
        if (onlyFailed) {
          printf "%s/\n", dir
        } else {
          printf "%-24s %-6s %10s  %s\n", name, "failed", seconds, why
        }
      }
    }
    if (!onlyFailed) print total " runs: " (total - failed) " ok, " failed " failed"
    exit (failed > 0)
  }
'

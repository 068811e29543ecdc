#!/bin/sh
# A summary of a sweep made with make_runs.sh and run with run_one.sh (by
# xargs, by Slurm, or by hand): one line per data directory in RUNS,
#   NAME  ok      SECONDS
#   NAME  failed  SECONDS  exit STATUS: REASON (see LOG)
# where SECONDS is the engine's time from t.mat (- when nneval failed), REASON
# the line of nneval.log that names the file and what is wrong with it, and
# LOG the full path of that log, which holds the other lines; then a line
# with the counts. With --failed, only the failed run directories are
# printed, one absolute path a line in the form of runs.txt, to run them again.
# Exit status 1 when any run failed. MATV4 (default: matv4 on PATH) reads t.mat.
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

# The most specific line of a log: the lines that only frame others (the
# summary of failed inputs, the line before a damaged input's own, notes
# about an earlier interrupted save) are passed over; the first line when
# only such lines are there.
reason() {
  awk '
    NR == 1 { first = $0 }
    /^input stream left in error state$/ || /^input stream is not readable$/ { next }
    /^Failed to load data$/ { next }
    /^undid an interrupted save: / || /^a damaged record of an interrupted save is removed: / { next }
    { print; shown = 1; exit }
    END { if (!shown) print first }
  ' "$1"
}

total=0
failed=0
for dir in "$runs"/*/; do
  [ -d "$dir" ] || continue
  dir=${dir%/}
  name=${dir##*/}
  total=$((total + 1))
  why=
  if [ ! -f "$dir/nneval.status" ]; then
    why="no exit status: not run, still running or stopped"
    status=
  else
    status=$(cat "$dir/nneval.status")
    if [ "$status" != 0 ]; then
      why="exit $status"
      if [ -s "$dir/nneval.log" ]; then
        why="$why: $(reason "$dir/nneval.log") (see $dir/nneval.log)"
      fi
    fi
  fi
  # t.mat is this run's own only when nneval itself exited 0.
  seconds=-
  if [ "$status" = 0 ] || [ "$status" = 3 ]; then
    # Numbers are read and written with a point, whatever the user's locale.
    seconds=$("$matv4" to-csv "$dir/t.mat" 2>/dev/null | LC_ALL=C awk 'NR == 1 { printf "%.6f", $1 }')
    [ -n "$seconds" ] || seconds="?"
  fi
  if [ -z "$why" ]; then
    [ "$only_failed" = yes ] || printf '%-24s %-6s %10s\n' "$name" ok "$seconds"
  else
    failed=$((failed + 1))
    if [ "$only_failed" = yes ]; then
      printf '%s/\n' "$dir"
    else
      printf '%-24s %-6s %10s  %s\n' "$name" failed "$seconds" "$why"
    fi
  fi
done
if [ "$total" -eq 0 ]; then
  echo "$runs: no run directories" >&2
  exit 2
fi
if [ "$only_failed" = no ]; then
  echo "$total runs: $((total - failed)) ok, $failed failed"
fi
[ "$failed" -eq 0 ]

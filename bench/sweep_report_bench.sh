#!/bin/sh
# Seconds that example/sweep_report.sh takes for sweeps of N run directories,
# made here with only what the report reads (no run of nneval): per hundred
# runs, 90 good ones (nneval.status 0, an empty nneval.log, a t.mat of the
# engine's seconds), 5 refused by the engine (status 3, its line in the log,
# a t.mat), 3 with a damaged input (status 1, the reader's lines), one that
# undid an interrupted save (status 0, the note in its log) and one not run
# (no nneval.status). Each size is timed for the report and for --failed.
# Not a test: the figures depend on the machine.
#   sweep_report_bench.sh MATV4 WORK_DIR [N...]
# N defaults to 200 and 10000. SWEEP_REPORT names another copy of the report
# (an older one, to compare). WORK_DIR is removed first, and after unless KEEP
# is set (its reports are out<N>report.txt and out<N>--failed.txt).
set -u
if [ $# -lt 2 ]; then
  echo "usage: sweep_report_bench.sh MATV4 WORK_DIR [N...]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
report=${SWEEP_REPORT:-$here/../example/sweep_report.sh}
matv4=$1 work=$2
shift 2
[ $# -gt 0 ] || set -- 200 10000
case $matv4 in /*) ;; *) matv4=$PWD/$matv4 ;; esac

now() {
  date +%s.%N
}
elapsed() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'
}

# A Level 4 file of the 1 x 1 double t, as nneval writes it: the header
# (type 0, 1 row, 1 column, real, a name of 2 bytes), "t" and its zero byte,
# then the value's 8 bytes. Written by printf alone, so that making 10000
# directories takes no process per directory.
header='\000\000\000\000\001\000\000\000\001\000\000\000\000\000\000\000\002\000\000\000t\000'
values='\173\024\256\107\341\172\144\077 \251\115\234\334\357\120\064\077 \124\344\020\161\163\052\271\076'

make_runs() { # RUNS N
  mkdir -p "$1"
  i=0
  while [ "$i" -lt "$2" ]; do
    echo "$1/run$i"
    i=$((i + 1))
  done | xargs mkdir
  i=0
  set -- "$1" "$2" $values
  while [ "$i" -lt "$2" ]; do
    dir=$1/run$i
    case $((i % 100)) in
      9[0-4])
        echo 3 >"$dir/nneval.status"
        echo 'invalid engine configuration: gain=x is not a number' >"$dir/nneval.log"
        ;;
      9[5-7])
        echo 1 >"$dir/nneval.status"
        printf 'input stream left in error state\n%s/v0.mat: the file is empty\nFailed to load data\n' \
          "$dir" >"$dir/nneval.log"
        ;;
      98)
        echo 0 >"$dir/nneval.status"
        printf 'undid an interrupted save: %s/res.mat, %s/Jv.mat and %s/t.mat are as they were before it\n' \
          "$dir" "$dir" "$dir" >"$dir/nneval.log"
        ;;
      99) ;;
      *)
        echo 0 >"$dir/nneval.status"
        : >"$dir/nneval.log"
        ;;
    esac
    eval "value=\${$((3 + i % 3))}"
    printf "$header$value" >"$dir/t.mat"
    i=$((i + 1))
  done
}

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
printf '%-8s %-10s %s\n' runs mode seconds
for n in "$@"; do
  make_runs "$work/runs$n" "$n"
  for mode in report --failed; do
    set --
    [ "$mode" = report ] || set -- --failed
    start=$(now)
    MATV4=$matv4 sh "$report" "$@" "$work/runs$n" >"$work/out$n$mode.txt" 2>&1
    status=$?
    seconds=$(elapsed "$start" "$(now)")
    [ "$status" -le 1 ] || {
      echo "sweep report bench: the report of $n runs exited with $status: $(tail -n 3 "$work/out$n$mode.txt")" >&2
      exit 1
    }
    printf '%-8s %-10s %s\n' "$n" "$mode" "$seconds"
  done
done
[ -n "${KEEP:-}" ] || rm -rf "$work"

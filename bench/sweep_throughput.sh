#!/bin/sh
# Runs per second of a sweep of N small runs (the example's inputs, one
# configuration each), three ways: bare nneval runs one after another in a
# loop, the recipe's xargs -P with run_one.sh, sweep.slurm as a job array on
# a one-node Slurm cluster started on localhost for the measurement (as in the
# slurm_sweep test; needs slurm-wlm and munge, and root), and one job of that
# cluster running the xargs line. What the scheduler costs per task is the
# difference; the times through Slurm run from sbatch to the empty queue. Every run's results are checked
# against the loop's. Not a test: the figures depend on the machine.
#   sweep_throughput.sh NNEVAL MATV4 WORK_DIR [N [P]]
# N runs (default 200), P at a time for xargs and CPUs of the Slurm node
# (default: the number of processors). WORK_DIR is removed first and after.
set -u
if [ $# -lt 3 ]; then
  echo "usage: sweep_throughput.sh NNEVAL MATV4 WORK_DIR [N [P]]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
example=$here/../example
nneval=$1 matv4=$2 work=$3 runs=${4:-200} parallel=${5:-$(nproc)}
case $nneval in /*) ;; *) nneval=$PWD/$nneval ;; esac
case $matv4 in /*) ;; *) matv4=$PWD/$matv4 ;; esac

. "$here/../tests/slurm_cluster.sh"
fail() {
  echo "sweep throughput: $*" >&2
  cluster_logs
  exit 1
}
trap cluster_stop EXIT
trap 'exit 1' HUP INT TERM

now() {
  date +%s.%N
}
# seconds between two times of now()
elapsed() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'
}

rm -rf "$work"
mkdir -p "$work/inputs" "$work/configs"
work=$(cd "$work" && pwd)
for input in data specs v0 d_v0; do
  "$matv4" from-csv "$input" "$example/$input.csv" "$work/inputs/$input.mat" || exit 1
done
i=0
while [ "$i" -lt "$runs" ]; do
  printf 'point %s\noutputs=2\ngain=%s.5\n' "$i" "$i" >"$work/configs/r$i.txt"
  i=$((i + 1))
done
for set in loop xargs slurm slurm-xargs; do
  sh "$example/make_runs.sh" "$work/inputs" "$work/$set" "$work"/configs/*.txt || fail "make_runs.sh failed"
done

start=$(now)
for dir in "$work"/loop/*/; do
  NN_DATA_DIR=$dir "$nneval" || fail "bare run in $dir failed"
done
loop_seconds=$(elapsed "$start" "$(now)")

start=$(now)
find "$work/xargs" -mindepth 1 -maxdepth 1 -type d -print0 |
  xargs -0 -P "$parallel" -n 1 sh "$example/run_one.sh" "$nneval" || fail "a run through xargs failed"
xargs_seconds=$(elapsed "$start" "$(now)")

slurm_seconds=
if reason=$(cluster_missing) && [ "$(id -u)" -eq 0 ]; then
  cluster_start "$work/cluster" "$parallel" || fail "the cluster did not start"
  ls -d "$work"/slurm/*/ >"$work/runs.txt"
  start=$(now)
  job=$(cd "$work" && NNEVAL=$nneval RUN_ONE=$example/run_one.sh \
    sbatch --parsable --array=0-$((runs - 1)) "$example/sweep.slurm") || fail "sbatch failed"
  cluster_wait_drained "${job%%;*}" $((runs * 5 + 60)) || fail "the array did not finish"
  slurm_seconds=$(elapsed "$start" "$(now)")
  MATV4=$matv4 sh "$example/sweep_report.sh" "$work/slurm" >/dev/null || fail "a run through Slurm failed"

  ls -d "$work"/slurm-xargs/*/ >"$work/runs-xargs.txt"
  start=$(now)
  job=$(cd "$work" && NNEVAL=$nneval RUN_ONE=$example/run_one.sh sbatch --parsable \
    --cpus-per-task="$parallel" --output=xargs-job.out \
    --wrap 'tr "\n" "\0" <runs-xargs.txt | xargs -0 -P "$SLURM_CPUS_PER_TASK" -n 1 sh "$RUN_ONE" "$NNEVAL"') ||
    fail "sbatch failed"
  cluster_wait_drained "${job%%;*}" $((runs * 5 + 60)) || fail "the job did not finish"
  slurm_xargs_seconds=$(elapsed "$start" "$(now)")
  MATV4=$matv4 sh "$example/sweep_report.sh" "$work/slurm-xargs" >/dev/null ||
    fail "a run through xargs in a Slurm job failed"
  cluster_stop
else
  [ -n "$reason" ] || reason="not root"
  echo "Slurm left out: $reason" >&2
fi

for dir in "$work"/loop/*/; do
  name=$(basename "$dir")
  for set in xargs ${slurm_seconds:+slurm slurm-xargs}; do
    for result in res.mat Jv.mat; do
      cmp -s "$dir/$result" "$work/$set/$name/$result" || fail "$set/$name/$result differs from the loop's"
    done
  done
done

echo "$runs runs of the example's inputs; xargs -P $parallel, a Slurm node of $parallel CPUs"
printf '%-40s %9s %9s %12s\n' way seconds "runs/s" "ms per run"
show() {
  awk -v way="$1" -v s="$2" -v n="$runs" 'BEGIN { printf "%-40s %9.3f %9.1f %12.2f\n", way, s, n / s, 1000 * s / n }'
}
show "bare nneval, one after another" "$loop_seconds"
show "xargs -P $parallel with run_one.sh" "$xargs_seconds"
if [ -n "$slurm_seconds" ]; then
  show "Slurm job array of sweep.slurm" "$slurm_seconds"
  show "one Slurm job running xargs -P $parallel" "$slurm_xargs_seconds"
fi
rm -rf "$work"

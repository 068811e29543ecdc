#!/bin/sh
# The README's Slurm recipe against a real Slurm: a one-node cluster started
# for the test on localhost (slurm_cluster.sh), run directories made with
# make_runs.sh, one of them with a configuration the engine refuses, and
# sweep.slurm submitted as a job array. Every good run's res.mat and Jv.mat
# must be byte for byte a single run's; the refused run must be FAILED in
# Slurm's own records and in sweep_report.sh's report, whose list of failed
# runs, fed back to sbatch once the configuration is mended, runs just that
# one again; a throttled array (%2) must complete too, and so must one job
# that runs xargs over the list, both beside the first. The daemons are
# stopped on every exit, and nothing is left outside WORK_DIR.
#   slurm_sweep.sh NNEVAL MATV4 EXAMPLE_DIR WORK_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
nneval=$1 matv4=$2 example=$(cd "$3" && pwd) work=$4
case $nneval in /*) ;; *) nneval=$PWD/$nneval ;; esac
case $matv4 in /*) ;; *) matv4=$PWD/$matv4 ;; esac

. "$here/slurm_cluster.sh"
if ! reason=$(cluster_missing); then
  exec sh "$here/skip_test.sh" "$reason"
fi
if [ "$(id -u)" -ne 0 ]; then
  exec sh "$here/skip_test.sh" "slurmd starts jobs only when run as root"
fi

fail() {
  echo "slurm sweep: $*" >&2
  cluster_logs
  exit 1
}
trap cluster_stop EXIT
trap 'exit 1' HUP INT TERM

# Anything of Slurm's or munge's in the usual system places, to compare
# with what is there after the test. The directories clusters of this test
# make for themselves under TMPDIR are passed over: another build's test may
# run one beside this one; that this one's goes is checked on its own.
system_files() {
  find /tmp /var/tmp /run /var/run /var/spool /var/lib /var/log /dev/shm -maxdepth 3 \
    \( -iname '*slurm*' -o -iname '*munge*' \) 2>/dev/null | grep -v "^$work" |
    grep -v '/nneval-cluster\.[^/]*/' | sort
}

rm -rf "$work"
mkdir -p "$work/inputs" "$work/configs" "$work/single"
work=$(cd "$work" && pwd)
system_files >"$work/system-before.txt"
for input in data specs v0 d_v0; do
  "$matv4" from-csv "$input" "$example/$input.csv" "$work/inputs/$input.mat" ||
    fail "cannot make $input.mat"
done
for i in 1 2 3 4; do
  printf 'sweep point %s\noutputs=2\ngain=%s.5\n' "$i" "$i" >"$work/configs/g$i.txt"
done
printf 'a gain that is not a number\noutputs=2\ngain=x\n' >"$work/configs/bad.txt"
printf 'the same, mended\noutputs=2\ngain=9.5\n' >"$work/mended.txt"

# The reference: each configuration run on its own, with copies of the inputs.
for config in "$work"/configs/g*.txt "$work/mended.txt"; do
  single=$work/single/$(basename "$config" .txt)
  mkdir -p "$single"
  cp "$work"/inputs/*.mat "$single/"
  cp "$config" "$single/config.txt"
  NN_DATA_DIR=$single "$nneval" || fail "single run $single failed"
done

# The three submissions below run side by side, each over run directories
# of its own, on a node with a processor for each of their runs at once. The
# controller starts a job as soon as it is submitted (by default Slurm may
# wait up to 3 s to gather submissions, batch_sched_delay), so that the test
# waits for the runs rather than for the clock.
cluster_start "$work/cluster" 9 batch_sched_delay=0 || fail "the cluster did not start"

# Run directories SET (runs, throttled, xargs) made with make_runs.sh, and
# their list in SET.txt.
make_set() {
  sh "$example/make_runs.sh" "$work/inputs" "$work/$1" "$work"/configs/*.txt ||
    fail "make_runs.sh for $1 failed"
  ls -d "$work/$1"/*/ >"$work/$1.txt"
}
make_set runs
make_set throttled
make_set xargs
bad_index=$(($(grep -n '/bad/$' "$work/runs.txt" | cut -d: -f1) - 1))

# Submits sweep.slurm for the list $1 and the array range $2 from WORK_DIR,
# as a user would. Prints the job's id.
submit() {
  local job
  job=$(cd "$work" && RUNS_LIST=$1 NNEVAL=$nneval RUN_ONE=$example/run_one.sh \
    sbatch --parsable --array="$2" "$example/sweep.slurm") || fail "sbatch --array=$2 failed"
  echo "${job%%;*}"
}

# Waits for job $1 ($2 says which) to leave the queue.
drained() {
  cluster_wait_drained "$1" 180 || fail "$2 (job $1) did not finish within 180 s"
}

# Slurm's records of the array $1's tasks: one line "INDEX STATE EXITCODE" each.
records() {
  scontrol -o show job "$1" |
    sed -n 's/.* ArrayTaskId=\([0-9]*\) .* JobState=\([A-Z_]*\) .* ExitCode=\([0-9:]*\) .*/\1 \2 \3/p' |
    sort -n
}

# What the records of an array over a whole set must say: the refused run
# FAILED with run_one.sh's status 3, the others COMPLETED.
expected_records() {
  for index in 0 1 2 3 4; do
    if [ "$index" -eq "$bad_index" ]; then
      echo "$index FAILED 3:0"
    else
      echo "$index COMPLETED 0:0"
    fi
  done
}

# Every good run of set $2 gave a single run's results.
check_results() {
  local i result
  for i in 1 2 3 4; do
    for result in res.mat Jv.mat; do
      cmp -s "$work/$2/g$i/$result" "$work/single/g$i/$result" ||
        fail "$1: $2/g$i/$result differs from a single run's"
    done
  done
}

# The array $1 over set $2 ($3 says which): its records and results.
check_array() {
  records "$1" >"$work/records.txt"
  expected_records >"$work/expected.txt"
  if ! cmp -s "$work/records.txt" "$work/expected.txt"; then
    echo "Slurm's records of job $1 (index state exit code):" >&2
    cat "$work/records.txt" >&2
    scontrol show job "$1" >&2
    fail "job $1 ($3): the records are not those expected: $(tr '\n' ';' <"$work/expected.txt")"
  fi
  check_results "job $1 ($3)" "$2"
  grep -q "$2/bad: nneval wrote to .*invalid engine configuration" \
    "$work/slurm-${1}_$bad_index.out" || fail "job $1 ($3): the refused run is not named in its Slurm output"
}

# The sweep as submitted first; the same two tasks at a time; and short runs
# as one job that runs xargs -P over the list, which fails as xargs does when
# any run failed.
sweep_job=$(submit runs.txt 0-4)
throttled_job=$(submit throttled.txt 0-4%2)
xargs_job=$(cd "$work" && NNEVAL=$nneval RUN_ONE=$example/run_one.sh sbatch --parsable --cpus-per-task=2 \
  --output=xargs-job.out --wrap 'tr "\n" "\0" <xargs.txt | xargs -0 -P "$SLURM_CPUS_PER_TASK" -n 1 sh "$RUN_ONE" "$NNEVAL"') ||
  fail "sbatch --wrap with xargs failed"
xargs_job=${xargs_job%%;*}

drained "$sweep_job" "the whole sweep"
check_array "$sweep_job" runs "the whole sweep"

MATV4=$matv4 sh "$example/sweep_report.sh" "$work/runs" >"$work/report.txt"
status=$?
cat "$work/report.txt"
[ "$status" -eq 1 ] || fail "sweep_report.sh exited with $status, not 1, for a sweep with a failed run"
for i in 1 2 3 4; do
  grep -Eq "^g$i +ok +[0-9]+\.[0-9]{6}$" "$work/report.txt" || fail "the report has no ok line for g$i"
done
grep -Eq "^bad +failed +[0-9]+\.[0-9]{6}  exit 3: invalid engine configuration: gain=x is not a number \(see $work/runs/bad/nneval\.log\)$" \
  "$work/report.txt" || fail "the report does not say why bad failed, and where its log is"
[ "$(tail -n 1 "$work/report.txt")" = "5 runs: 4 ok, 1 failed" ] || fail "the report's counts are wrong"
[ "$(wc -l <"$work/report.txt")" -eq 6 ] || fail "the report has other lines than one per run and the counts"

# The failed run, mended, run again on its own from the report's list.
cp "$work/mended.txt" "$work/runs/bad/config.txt"
(cd "$work" && MATV4=$matv4 sh "$example/sweep_report.sh" --failed runs >rerun.txt)
[ "$(cat "$work/rerun.txt")" = "$work/runs/bad/" ] || fail "the failed list is not just runs/bad/: $(cat "$work/rerun.txt")"
rerun_job=$(submit rerun.txt "0-$(($(wc -l <"$work/rerun.txt") - 1))")
drained "$rerun_job" "the run again of bad"
[ "$(records "$rerun_job")" = "0 COMPLETED 0:0" ] || fail "the run again of bad: records $(records "$rerun_job")"
for result in res.mat Jv.mat; do
  cmp -s "$work/runs/bad/$result" "$work/single/mended/$result" ||
    fail "runs/bad/$result differs from a single run's after the run again"
done
MATV4=$matv4 sh "$example/sweep_report.sh" "$work/runs" >"$work/report.txt" ||
  fail "sweep_report.sh still reports a failure after the run again: $(cat "$work/report.txt")"
[ "$(tail -n 1 "$work/report.txt")" = "5 runs: 5 ok, 0 failed" ] || fail "the counts after the run again are wrong"

drained "$throttled_job" "the sweep two at a time"
check_array "$throttled_job" throttled "the sweep two at a time"

drained "$xargs_job" "the job running xargs"
state=$(scontrol -o show job "$xargs_job" | sed -n 's/.* JobState=\([A-Z_]*\) .* ExitCode=\([0-9:]*\) .*/\1 \2/p')
[ "$state" = "FAILED 123:0" ] || fail "the job running xargs: $state, not FAILED 123:0"
MATV4=$matv4 sh "$example/sweep_report.sh" "$work/xargs" >"$work/report.txt"
[ "$(tail -n 1 "$work/report.txt")" = "5 runs: 4 ok, 1 failed" ] ||
  fail "the report after the job running xargs: $(cat "$work/report.txt")"
check_results "the job running xargs" xargs

# A set made anew keeps no result of the runs before.
sh "$example/make_runs.sh" --replace "$work/inputs" "$work/runs" "$work"/configs/*.txt ||
  fail "make_runs.sh --replace failed"
[ ! -e "$work/runs/g1/res.mat" ] || fail "make_runs.sh --replace kept an old result"

own_tmp=$cluster_own_tmp
cluster_stop
[ -z "$own_tmp" ] || [ ! -e "$own_tmp" ] || fail "the cluster's own directory $own_tmp was left behind"
system_files >"$work/system-after.txt"
if ! cmp -s "$work/system-before.txt" "$work/system-after.txt"; then
  diff "$work/system-before.txt" "$work/system-after.txt" >&2
  fail "Slurm or munge left files outside $work"
fi
rm -rf "$work"
echo "slurm sweep: 3 job arrays and a job running xargs on a one-node cluster; results as single runs, the refused run FAILED and run again from the report"

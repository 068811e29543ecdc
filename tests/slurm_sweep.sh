#!/bin/sh
# The README's Slurm recipe against a real Slurm: a one-node cluster started
# for the test on localhost (slurm_cluster.sh), run directories made with
# make_runs.sh, one of them with a configuration the engine refuses, and
# sweep.slurm submitted as a job array. Every good run's res.mat and Jv.mat
# must be byte for byte a single run's; the refused run must be FAILED in
# Slurm's own records and in sweep_report.sh's report, whose list of failed
# runs, fed back to sbatch once the configuration is mended, runs just that
# one again; a throttled array (%2) must complete too, and so must one job
# that runs xargs over the list. The daemons are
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
# with what is there after the test. The directories that cluster_start
# makes under TMPDIR are left out: another such test running at the same
# time has one; this test's own is checked on its own.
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

# What is tested is the recipe, not how long Slurm waits between its
# scheduling passes: with batch_sched_delay at its default of 3 s, the
# arrays' tasks take about 1 s each to start.
cluster_start "$work/cluster" 2 batch_sched_delay=0 || fail "the cluster did not start"

sh "$example/make_runs.sh" "$work/inputs" "$work/runs" "$work"/configs/*.txt ||
  fail "make_runs.sh failed"
ls -d "$work"/runs/*/ >"$work/runs.txt"
bad_index=$(($(grep -n '/bad/$' "$work/runs.txt" | cut -d: -f1) - 1))

# Submits sweep.slurm for the list $1 and the array range $2 from WORK_DIR,
# as a user would, and waits for the array to leave the queue. Sets job.
sweep() {
  job=$(cd "$work" && RUNS_LIST=$1 NNEVAL=$nneval RUN_ONE=$example/run_one.sh \
    sbatch --parsable --array="$2" "$example/sweep.slurm") || fail "sbatch --array=$2 failed"
  job=${job%%;*}
  cluster_wait_drained "$job" 180 || fail "the array $2 of $1 did not finish within 180 s"
}

# Slurm's records of the array's tasks: one line "INDEX STATE EXITCODE" each.
records() {
  scontrol -o show job "$job" |
    sed -n 's/.* ArrayTaskId=\([0-9]*\) .* JobState=\([A-Z_]*\) .* ExitCode=\([0-9:]*\) .*/\1 \2 \3/p' |
    sort -n
}

# What the records of an array over runs.txt must say: the refused run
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

check_array() {
  records >"$work/records.txt"
  expected_records >"$work/expected.txt"
  if ! cmp -s "$work/records.txt" "$work/expected.txt"; then
    echo "Slurm's records of job $job (index state exit code):" >&2
    cat "$work/records.txt" >&2
    scontrol show job "$job" >&2
    fail "job $job ($1): the records are not those expected: $(tr '\n' ';' <"$work/expected.txt")"
  fi
  for i in 1 2 3 4; do
    for result in res.mat Jv.mat; do
      cmp -s "$work/runs/g$i/$result" "$work/single/g$i/$result" ||
        fail "job $job ($1): runs/g$i/$result differs from a single run's"
    done
  done
  grep -q "runs/bad: nneval wrote to .*invalid engine configuration" \
    "$work/slurm-${job}_$bad_index.out" || fail "job $job ($1): the refused run is not named in its Slurm output"
}

# The sweep as submitted first.
sweep runs.txt 0-4
check_array "the whole sweep"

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
sweep rerun.txt "0-$(($(wc -l <"$work/rerun.txt") - 1))"
[ "$(records)" = "0 COMPLETED 0:0" ] || fail "the run again of bad: records $(records)"
for result in res.mat Jv.mat; do
  cmp -s "$work/runs/bad/$result" "$work/single/mended/$result" ||
    fail "runs/bad/$result differs from a single run's after the run again"
done
MATV4=$matv4 sh "$example/sweep_report.sh" "$work/runs" >"$work/report.txt" ||
  fail "sweep_report.sh still reports a failure after the run again: $(cat "$work/report.txt")"
[ "$(tail -n 1 "$work/report.txt")" = "5 runs: 5 ok, 0 failed" ] || fail "the counts after the run again are wrong"

# All of it once more, made anew, two tasks at a time.
sh "$example/make_runs.sh" --replace "$work/inputs" "$work/runs" "$work"/configs/*.txt ||
  fail "make_runs.sh --replace failed"
[ ! -e "$work/runs/g1/res.mat" ] || fail "make_runs.sh --replace kept an old result"
sweep runs.txt 0-4%2
check_array "the sweep two at a time"

# Short runs cost less as one job that runs xargs -P over the list; it fails
# as xargs does when any run failed.
sh "$example/make_runs.sh" --replace "$work/inputs" "$work/runs" "$work"/configs/*.txt ||
  fail "make_runs.sh --replace failed"
job=$(cd "$work" && NNEVAL=$nneval RUN_ONE=$example/run_one.sh sbatch --parsable --cpus-per-task=2 \
  --output=xargs-job.out --wrap 'tr "\n" "\0" <runs.txt | xargs -0 -P "$SLURM_CPUS_PER_TASK" -n 1 sh "$RUN_ONE" "$NNEVAL"') ||
  fail "sbatch --wrap with xargs failed"
job=${job%%;*}
cluster_wait_drained "$job" 180 || fail "the job running xargs did not finish within 180 s"
state=$(scontrol -o show job "$job" | sed -n 's/.* JobState=\([A-Z_]*\) .* ExitCode=\([0-9:]*\) .*/\1 \2/p')
[ "$state" = "FAILED 123:0" ] || fail "the job running xargs: $state, not FAILED 123:0"
MATV4=$matv4 sh "$example/sweep_report.sh" "$work/runs" >"$work/report.txt"
[ "$(tail -n 1 "$work/report.txt")" = "5 runs: 4 ok, 1 failed" ] ||
  fail "the report after the job running xargs: $(cat "$work/report.txt")"
for i in 1 2 3 4; do
  cmp -s "$work/runs/g$i/res.mat" "$work/single/g$i/res.mat" ||
    fail "the job running xargs: runs/g$i/res.mat differs from a single run's"
done

own_tmp=$cluster_own_tmp
cluster_stop
[ -z "$own_tmp" ] || [ ! -e "$own_tmp" ] || fail "the cluster's directory $own_tmp is left"
system_files >"$work/system-after.txt"
if ! cmp -s "$work/system-before.txt" "$work/system-after.txt"; then
  diff "$work/system-before.txt" "$work/system-after.txt" >&2
  fail "Slurm or munge left files outside $work"
fi
rm -rf "$work"
echo "slurm sweep: 3 job arrays and a job running xargs on a one-node cluster; results as single runs, the refused run FAILED and run again from the report"

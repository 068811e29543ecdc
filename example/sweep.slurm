#!/bin/sh
# A sweep as a Slurm job array: array index N runs nneval in the data
# directory on line N + 1 of runs.txt. Made once, from the directory that
# holds runs/ (see make_runs.sh):
#
#   ls -d "$PWD"/runs/*/ > runs.txt
#   sbatch --array=0-$(($(wc -l < runs.txt) - 1)) sweep.slurm
#
# NNEVAL (default: nneval on PATH), RUNS_LIST (default: runs.txt) and RUN_ONE
# (default: run_one.sh beside the list) may be set in the environment when
# submitting; sbatch passes it on. A task fails as run_one.sh does: also when
# nneval exits 0 but wrote to the run's nneval.log. sweep_report.sh RUNS sums
# the sweep up, and with --failed makes the list of the runs to do again.
# Memory: a run holds its inputs and results together, and at its peak up to
# twice its largest matrix more, plus 32 MB (see the README's peak memory per
# input size).
#SBATCH --job-name=nneval-sweep
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --mem=1G
#SBATCH --time=00:30:00
#SBATCH --output=slurm-%A_%a.out
set -eu
list=${RUNS_LIST:-runs.txt}
dir=$(sed -n "$((SLURM_ARRAY_TASK_ID + 1))p" "$list")
if [ -z "$dir" ]; then
  echo "no data directory for array index $SLURM_ARRAY_TASK_ID in $list" >&2
  exit 1
fi
exec sh "${RUN_ONE:-$(dirname "$list")/run_one.sh}" "${NNEVAL:-nneval}" "$dir"

#!/bin/sh
# The README's recipe for many runs: eight data directories sharing linked
# inputs, each with its own configuration, run eight at a time with xargs -P
# and once more through the Slurm batch script (its array index given by
# hand). Every directory's res.mat and Jv.mat must be byte for byte what a
# single run gives, and the directories' results must differ.
#   many_runs.sh NNEVAL MATV4 EXAMPLE_DIR WORK_DIR
set -eu
nneval=$1 matv4=$2 example=$(cd "$3" && pwd) work=$4
case $nneval in /*) ;; *) nneval=$PWD/$nneval ;; esac
rm -rf "$work"
mkdir -p "$work/inputs" "$work/configs"
for input in data specs v0 d_v0; do
  "$matv4" from-csv "$input" "$example/$input.csv" "$work/inputs/$input.mat"
done
for i in 1 2 3 4 5 6 7 8; do
  printf 'sweep point %s\noutputs=2\ngain=%s.25\n' "$i" "$i" >"$work/configs/g$i.txt"
done

fail() {
  echo "many runs: $*" >&2
  exit 1
}

# The reference: one run at a time, each in a directory of its own with
# plain copies of the inputs.
for i in 1 2 3 4 5 6 7 8; do
  single=$work/single/g$i
  mkdir -p "$single"
  cp "$work/inputs/"*.mat "$single/"
  cp "$work/configs/g$i.txt" "$single/config.txt"
  NN_DATA_DIR=$single "$nneval" || fail "single run g$i failed"
done

for set in parallel slurm; do
  sh "$example/make_runs.sh" "$work/inputs" "$work/$set" "$work/configs/"*.txt
done
find "$work/parallel" -mindepth 1 -maxdepth 1 -type d -print0 |
  xargs -0 -P 8 -n 1 sh "$example/run_one.sh" "$nneval" || fail "xargs reported a failed run"
(
  cd "$work"
  ls -d "$work"/slurm/*/ >runs.txt
  for index in 0 1 2 3 4 5 6 7; do
    SLURM_ARRAY_TASK_ID=$index NNEVAL=$nneval RUN_ONE=$example/run_one.sh \
      sh "$example/sweep.slurm" || fail "batch script failed for array index $index"
  done
)

for set in parallel slurm; do
  for i in 1 2 3 4 5 6 7 8; do
    dir=$work/$set/g$i
    for result in res.mat Jv.mat; do
      cmp -s "$dir/$result" "$work/single/g$i/$result" || fail "$set/g$i/$result differs from a single run's"
    done
    [ -f "$dir/t.mat" ] || fail "$set/g$i/t.mat missing"
    [ -s "$dir/nneval.log" ] && fail "$set/g$i/nneval.log is not empty"
    for input in data specs v0 d_v0; do
      [ -L "$dir/$input.mat" ] || fail "$set/g$i/$input.mat is no longer a link"
    done
  done
done
for i in 2 3 4 5 6 7 8; do
  cmp -s "$work/single/g1/res.mat" "$work/single/g$i/res.mat" && fail "g1 and g$i give the same res.mat"
done
for input in data specs v0 d_v0; do
  cmp -s "$work/inputs/$input.mat" "$work/single/g1/$input.mat" || fail "shared $input.mat changed"
done
rm -rf "$work"
echo "many runs: 8 directories at once and through the batch script, each as a single run"

#!/bin/sh
# Runs nneval under valgrind on both exit paths, success and a missing input,
# and on a compressed Level 5 input (data/specs_v7.mat, the example's specs
# saved by scipy with do_compression=True), and fails on any leak or invalid
# memory access.
#   leak_check.sh NNEVAL MATV4 EXAMPLE_DIR WORK_DIR
set -eu
nneval=$1 matv4=$2 example=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
cp "$example/config.txt" "$work/"
for input in data specs v0 d_v0; do
  "$matv4" from-csv "$input" "$example/$input.csv" "$work/$input.mat"
done

run() {
  expected=$1
  set +e
  NN_DATA_DIR="$work" valgrind --quiet --vgdb=no --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=all --errors-for-leak-kinds=all "$nneval"
  status=$?
  set -e
  if [ "$status" -ne "$expected" ]; then
    echo "leak check: expected exit status $expected, got $status" >&2
    exit 1
  fi
}

run 0
cp "$(dirname "$0")/data/specs_v7.mat" "$work/specs.mat"
run 0
rm "$work/specs.mat"
run 1
echo "leak check: no leaks or invalid accesses on either path, Level 4 or compressed Level 5"

#!/bin/sh
# Makes one data directory per configuration for a sweep: RUNS/<name>/ holds
# a copy of CONFIG as config.txt, where <name> is CONFIG's file name without
# .txt, and symbolic links to the four inputs in INPUTS, shared by every run.
# Results are written beside them by each run.
#   make_runs.sh INPUTS RUNS CONFIG...
set -eu
if [ $# -lt 3 ]; then
  echo "usage: make_runs.sh INPUTS RUNS CONFIG..." >&2
  exit 2
fi
inputs=$(cd "$1" && pwd)
runs=$2
shift 2
mkdir -p "$runs"
for config in "$@"; do
  name=$(basename "$config" .txt)
  mkdir "$runs/$name"
  cp "$config" "$runs/$name/config.txt"
  for input in data specs v0 d_v0; do
    ln -s "$inputs/$input.mat" "$runs/$name/$input.mat"
  done
done

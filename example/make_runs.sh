#!/bin/sh
# Makes one data directory per configuration for a sweep: RUNS/<name>/ holds
# a copy of CONFIG as config.txt, where <name> is CONFIG's file name without
# .txt, and symbolic links to the four inputs in INPUTS, shared by every run.
# Results are written beside them by each run. A run directory that exists
# already is left as it is, results and all, and named on standard error;
# with --replace it is removed and made anew.
#   make_runs.sh [--replace] INPUTS RUNS CONFIG...
set -eu
replace=no
if [ "${1:-}" = --replace ]; then
  replace=yes
  shift
fi
if [ $# -lt 3 ]; then
  echo "usage: make_runs.sh [--replace] INPUTS RUNS CONFIG..." >&2
  exit 2
fi
inputs=$(cd "$1" && pwd)
runs=$2
shift 2
for input in data specs v0 d_v0; do
  if [ ! -f "$inputs/$input.mat" ]; then
    echo "$inputs/$input.mat: no such file" >&2
    exit 1
  fi
done
mkdir -p "$runs"
for config in "$@"; do
  name=$(basename "$config" .txt)
  run=$runs/$name
  if [ -e "$run" ] || [ -L "$run" ]; then
    if [ "$replace" = no ]; then
      echo "$run exists, left as it is (--replace makes it anew)" >&2
      continue
    fi
  fi
  # Made beside its place and moved there whole, so that a run directory is
  # never left half made.
  new=$runs/.$name.new
  rm -rf "$new"
  mkdir "$new"
  cp "$config" "$new/config.txt"
  for input in data specs v0 d_v0; do
    ln -s "$inputs/$input.mat" "$new/$input.mat"
  done
  rm -rf "$run"
  mv "$new" "$run"
done

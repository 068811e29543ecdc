#!/bin/sh
# Runs a Windows program under Wine for CTest, and tells a start that Wine
# failed from a run that failed:
#   wine_run.sh WINE PROGRAM [ARG...]
# Wine on a busy machine now and then fails to start a program at all. A test
# program always prints something of its own (GoogleTest's first line, a
# replay's count), so a failure with nothing but Wine's own lines in its
# output never ran the program: it is started again, five times at most.
# The program's output follows once it has ended.
set -u
wine=$1
shift
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
attempt=1
while :; do
  status=0
  "$wine" "$@" >"$out" 2>&1 || status=$?
  if [ "$status" -eq 0 ] || grep -Evq '^(wine|wineserver|[0-9a-f]{4}:(err|fixme|warn|trace)):' "$out"; then
    cat "$out"
    exit "$status"
  fi
  if [ "$attempt" -ge 5 ]; then
    cat "$out"
    echo "wine_run.sh: Wine did not start $1 in $attempt attempts (exit status $status)" >&2
    exit "$status"
  fi
  echo "wine_run.sh: Wine did not start $1 (exit status $status); trying again" >&2
  attempt=$((attempt + 1))
  sleep 1
done

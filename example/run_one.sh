#!/bin/sh
# One evaluation in the data directory DIR. Its messages go to DIR/nneval.log,
# so that runs side by side do not mix them. A run fails when nneval fails, or
# when it exits 0 but wrote to the log anything other than its notes on an
# interrupted save: nneval exits 0 when the engine reports an invalid
# configuration, and the results are then zeros. A failed run is named on
# standard error. The exit status is nneval's when nneval failed, 3 when it
# wrote to the log, else 0; it is also kept in DIR/nneval.status for
# sweep_report.sh (no such file: the run did not finish).
#   run_one.sh NNEVAL DIR
if [ $# -ne 2 ]; then
  echo "usage: run_one.sh NNEVAL DIR" >&2
  exit 2
fi
nneval=$1
dir=${2%/}
if [ ! -d "$dir/" ]; then
  echo "$dir: not a directory" >&2
  exit 2
fi
# True when every line of the log FILE is one of nneval's notes on a save that
# an earlier run left interrupted, which this run put right before it read
# anything:
#   undid an interrupted save: <path> is as it was before it
#   undid an interrupted save: <path>, <path> and <path> are as they were before it
#   a damaged record of an interrupted save is removed: DIR/nneval-<8 hex digits>.rec: line <n>: <reason>
# These lines are nneval's own (docs/messages.md lists them, its tests hold
# them to the letter), it writes them before it reads config.txt or starts the
# engine, and it goes on to a complete run after them; any other line, the
# engine's included, means the run failed. A path holding a line break splits
# a note and so counts as a failure, never the other way.
only_notes() {
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      "undid an interrupted save: "?*" is as it was before it") ;;
      "undid an interrupted save: "?*" are as they were before it") ;;
      "a damaged record of an interrupted save is removed: $dir/nneval-"????????".rec: line "[1-9]*": "*) ;;
      *) return 1 ;;
    esac
  done <"$1"
}

# An earlier run's status must not outlive a run that is stopped part way.
rm -f "$dir/nneval.status"
NN_DATA_DIR=$dir "$nneval" 2>"$dir/nneval.log"
status=$?
if [ "$status" -ne 0 ]; then
  echo "$dir: nneval failed with exit status $status, see $dir/nneval.log" >&2
elif [ -s "$dir/nneval.log" ] && ! only_notes "$dir/nneval.log"; then
  status=3
  echo "$dir: nneval wrote to $dir/nneval.log: $(head -n 1 "$dir/nneval.log")" >&2
fi
echo "$status" >"$dir/nneval.status"
exit "$status"

#!/bin/sh
# One evaluation in the data directory DIR. Its messages go to DIR/nneval.log,
# so that runs side by side do not mix them; a failure is also named on
# standard error. The exit status is nneval's.
#   run_one.sh NNEVAL DIR
nneval=$1
dir=${2%/}
NN_DATA_DIR=$dir "$nneval" 2>"$dir/nneval.log"
status=$?
if [ "$status" -ne 0 ]; then
  echo "$dir: nneval failed with exit status $status, see $dir/nneval.log" >&2
fi
exit "$status"

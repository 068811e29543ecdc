#!/bin/sh
# Stands in for a test that cannot run in this build: says why and exits with
# the status that CTest's SKIP_RETURN_CODE reports as skipped.
#   skip_test.sh REASON
echo "skipped: $1"
exit 77

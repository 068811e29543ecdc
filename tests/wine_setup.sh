#!/bin/sh
# Makes Wine's prefix $WINEPREFIX ready before any test starts, and starts one
# Wine server for the tests that stays up while they run: a program started
# while the server of the one before it shuts down can fail to start, and
# each new server costs half a second. The server ends 30 s after its last
# program, or when wine_cleanup.sh stops it.
#   wine_setup.sh WINE
set -eu
wine=$1
prefix=${WINEPREFIX:?WINEPREFIX is not set}
mkdir -p "$prefix"
# Its output is not the tests': CTest would wait for it to end.
wineserver -p30 </dev/null >/dev/null 2>&1
exec sh "$(dirname "$0")/wine_run.sh" "$wine" cmd /c exit

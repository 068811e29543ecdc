#!/bin/sh
# Stops the Wine server of $WINEPREFIX, waits for it to exit and removes the
# directory it leaves in /tmp: Wine keeps its server's lock and socket in
# /tmp/wine-XXXXXX/server-<device>-<inode of the prefix> and does not remove
# them when it exits.
set -eu
prefix=${WINEPREFIX:?WINEPREFIX is not set}
[ -d "$prefix" ] || exit 0
# The tests' server stays up after its last program for a while: stopped here.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
server=$(printf 'server-%x-%x' "$(stat -c %d "$prefix")" "$(stat -c %i "$prefix")")
for dir in /tmp/wine-*/"$server"; do
  [ -d "$dir" ] || continue
  rm -rf "$dir"
  rmdir "$(dirname "$dir")" 2>/dev/null || true
done

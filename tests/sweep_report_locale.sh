#!/bin/sh
# sweep_report.sh under a German locale, where the decimal separator is a
# comma: the engine's seconds must read and print as they do in the C locale
# (9.5e-07 once came out as 9,000000). Where no German locale is installed
# (locale -a), one is compiled for the test from the C library's locale
# sources into WORK_DIR (LOCPATH); skipped where those are missing too.
#   sweep_report_locale.sh MATV4 EXAMPLE_DIR WORK_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
matv4=$1 example=$(cd "$2" && pwd) work=$3
case $matv4 in /*) ;; *) matv4=$PWD/$matv4 ;; esac

fail() {
  echo "sweep report locale: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work/runs"
work=$(cd "$work" && pwd)

german=$(locale -a 2>/dev/null | grep -E '^de_[A-Z][A-Z]\.(utf8|UTF-8)$' | head -n 1)
if [ -z "$german" ]; then
  if command -v localedef >/dev/null 2>&1 && [ -f /usr/share/i18n/locales/de_DE ] &&
    mkdir -p "$work/locale" &&
    localedef -i de_DE -f UTF-8 "$work/locale/de_DE.UTF-8" >/dev/null 2>&1; then
    german=de_DE.UTF-8
    LOCPATH=$work/locale
    export LOCPATH
  else
    rm -rf "$work"
    exec sh "$here/skip_test.sh" "no German locale is installed (locale -a lists no de_*.utf8) and none can be compiled (localedef, /usr/share/i18n/locales/de_DE)"
  fi
fi
[ "$(LC_ALL=$german locale decimal_point 2>/dev/null)" = "," ] ||
  fail "$german does not use a decimal comma"
# name, the engine's seconds as t.mat holds them, what the report shows; in
# the order of the names, as the report lists them
while read -r name seconds shown; do
  mkdir -p "$work/runs/$name"
  echo 0 >"$work/runs/$name/nneval.status"
  printf '%s\n' "$seconds" >"$work/$name.csv"
  "$matv4" from-csv t "$work/$name.csv" "$work/runs/$name/t.mat" || fail "cannot make $name/t.mat"
  printf '%-24s %-6s %10s\n' "$name" ok "$shown" >>"$work/expected.txt"
done <<ROWS
fraction 1.25 1.250000
small 9.5e-07 0.000001
whole 3 3.000000
ROWS
echo "3 runs: 3 ok, 0 failed" >>"$work/expected.txt"

LC_ALL=$german MATV4=$matv4 sh "$example/sweep_report.sh" "$work/runs" >"$work/report.txt" ||
  fail "sweep_report.sh failed under $german"
cmp -s "$work/report.txt" "$work/expected.txt" ||
  fail "under $german the report is $(cat "$work/report.txt"), not $(cat "$work/expected.txt")"
rm -rf "$work"
echo "sweep report under $german: the seconds as in the C locale"

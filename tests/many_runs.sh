#!/bin/sh
# The README's recipe for many runs: nine data directories sharing linked
# inputs, each with its own configuration (one of them refused by the
# engine), run nine at a time with xargs -P and once more through the Slurm
# batch script (its array index given by hand). Every good directory's
# res.mat and Jv.mat must be byte for byte what a single run gives, the
# directories' results must differ, and the refused run must fail, be named
# and be reported by sweep_report.sh, whose list of failed runs runs it again
# once mended. The scripts are called from other directories than the runs'.
#   many_runs.sh NNEVAL MATV4 EXAMPLE_DIR WORK_DIR
set -u
nneval=$1 matv4=$2 example=$(cd "$3" && pwd) work=$4
case $nneval in /*) ;; *) nneval=$PWD/$nneval ;; esac
case $matv4 in /*) ;; *) matv4=$PWD/$matv4 ;; esac
rm -rf "$work"
mkdir -p "$work/inputs" "$work/configs" "$work/elsewhere"
work=$(cd "$work" && pwd)
for input in data specs v0 d_v0; do
  "$matv4" from-csv "$input" "$example/$input.csv" "$work/inputs/$input.mat" || exit 1
done
for i in 1 2 3 4 5 6 7 8; do
  printf 'sweep point %s\noutputs=2\ngain=%s.25\n' "$i" "$i" >"$work/configs/g$i.txt"
done
printf 'outputs that is not a number\noutputs=two\n' >"$work/configs/bad.txt"
refusal='invalid engine configuration: outputs=two is not a whole number from 0 to 2147483647'
export MATV4="$matv4"

fail() {
  echo "many runs: $*" >&2
  exit 1
}

# The reference: one run at a time, each in a directory of its own with
# plain copies of the inputs.
for i in 1 2 3 4 5 6 7 8; do
  single=$work/single/g$i
  mkdir -p "$single"
  cp "$work/inputs/"*.mat "$single/"
  cp "$work/configs/g$i.txt" "$single/config.txt"
  NN_DATA_DIR=$single "$nneval" || fail "single run g$i failed"
done

# make_runs.sh with relative paths, from the directory of the configurations.
(cd "$work/configs" && sh "$example/make_runs.sh" ../inputs ../parallel ./*.txt) ||
  fail "make_runs.sh failed"
# Made in two steps: the directories there already are left as they are.
sh "$example/make_runs.sh" "$work/inputs" "$work/slurm" "$work/configs/g1.txt" "$work/configs/g2.txt" ||
  fail "make_runs.sh failed"
echo kept >"$work/slurm/g1/res.mat"
sh "$example/make_runs.sh" "$work/inputs" "$work/slurm" "$work/configs/"*.txt 2>"$work/make.err" ||
  fail "make_runs.sh stopped at the existing directories: $(cat "$work/make.err")"
[ "$(cat "$work/slurm/g1/res.mat")" = kept ] || fail "make_runs.sh touched an existing directory"
[ "$(grep -c 'exists, left as it is' "$work/make.err")" -eq 2 ] ||
  fail "make_runs.sh did not name the 2 directories it left: $(cat "$work/make.err")"
rm "$work/slurm/g1/res.mat"
for set in parallel slurm; do
  [ "$(ls -A "$work/$set" | wc -l)" -eq 9 ] || fail "$set holds other than 9 entries: $(ls -A "$work/$set")"
done

# xargs with relative directories, from the directory that holds them.
(
  cd "$work" &&
    find parallel -mindepth 1 -maxdepth 1 -type d -print0 |
    xargs -0 -P 9 -n 1 sh "$example/run_one.sh" "$nneval" 2>"$work/xargs.err"
)
status=$?
[ "$status" -eq 123 ] || fail "xargs exited with $status, not 123, with a refused run among them"
[ "$(cat "$work/xargs.err")" = "parallel/bad: nneval wrote to parallel/bad/nneval.log: $refusal" ] ||
  fail "run_one.sh did not name just the refused run: $(cat "$work/xargs.err")"
[ "$(cat "$work/parallel/bad/nneval.status")" = 3 ] || fail "parallel/bad/nneval.status is not 3"

# The batch script run from elsewhere, with its list and run_one.sh in a
# directory of their own.
mkdir -p "$work/lists"
cp "$example/run_one.sh" "$work/lists/"
ls -d "$work"/slurm/*/ >"$work/lists/runs.txt"
(
  cd "$work/elsewhere" || exit 1
  for index in 0 1 2 3 4 5 6 7 8; do
    SLURM_ARRAY_TASK_ID=$index RUNS_LIST=$work/lists/runs.txt NNEVAL=$nneval \
      sh "$example/sweep.slurm" 2>/dev/null
    status=$?
    case $(sed -n "$((index + 1))p" "$work/lists/runs.txt") in
      */bad/) expected=3 ;;
      *) expected=0 ;;
    esac
    [ "$status" -eq "$expected" ] || fail "batch script for array index $index exited with $status, not $expected"
  done
) || exit 1

for set in parallel slurm; do
  for i in 1 2 3 4 5 6 7 8; do
    dir=$work/$set/g$i
    for result in res.mat Jv.mat; do
      cmp -s "$dir/$result" "$work/single/g$i/$result" || fail "$set/g$i/$result differs from a single run's"
    done
    [ -f "$dir/t.mat" ] || fail "$set/g$i/t.mat missing"
    [ -s "$dir/nneval.log" ] && fail "$set/g$i/nneval.log is not empty"
    for input in data specs v0 d_v0; do
      [ -L "$dir/$input.mat" ] || fail "$set/g$i/$input.mat is no longer a link"
    done
  done
  # The report, from elsewhere with a relative path.
  (cd "$work/elsewhere" && sh "$example/sweep_report.sh" "../$set" >"$work/report.txt")
  status=$?
  [ "$status" -eq 1 ] || fail "sweep_report.sh exited with $status, not 1, for $set"
  for i in 1 2 3 4 5 6 7 8; do
    grep -Eq "^g$i +ok +[0-9]+\.[0-9]{6}$" "$work/report.txt" || fail "no ok line for $set/g$i: $(cat "$work/report.txt")"
  done
  grep -Eq "^bad +failed +[0-9]+\.[0-9]{6}  exit 3: $refusal \(see $work/$set/bad/nneval\.log\)$" "$work/report.txt" ||
    fail "the report does not say why $set/bad failed: $(cat "$work/report.txt")"
  [ "$(tail -n 1 "$work/report.txt")" = "9 runs: 8 ok, 1 failed" ] || fail "wrong counts for $set"
  [ "$(wc -l <"$work/report.txt")" -eq 10 ] || fail "the report of $set has other lines than runs and counts"
done
for i in 2 3 4 5 6 7 8; do
  cmp -s "$work/single/g1/res.mat" "$work/single/g$i/res.mat" && fail "g1 and g$i give the same res.mat"
done
for input in data specs v0 d_v0; do
  cmp -s "$work/inputs/$input.mat" "$work/single/g1/$input.mat" || fail "shared $input.mat changed"
done

# The failed run mended and run again from the report's list.
printf 'mended\noutputs=2\ngain=2.25\n' >"$work/parallel/bad/config.txt"
sh "$example/sweep_report.sh" --failed "$work/parallel" >"$work/failed.txt"
[ "$(cat "$work/failed.txt")" = "$work/parallel/bad/" ] || fail "the failed list is not just parallel/bad/: $(cat "$work/failed.txt")"
tr '\n' '\0' <"$work/failed.txt" | xargs -0 -n 1 sh "$example/run_one.sh" "$nneval" ||
  fail "the mended run failed again"
cmp -s "$work/parallel/bad/res.mat" "$work/single/g2/res.mat" || fail "the mended run's res.mat is not a single run's"
sh "$example/sweep_report.sh" "$work/parallel" >"$work/report.txt" || fail "a failure is still reported after the run again"
[ "$(tail -n 1 "$work/report.txt")" = "9 runs: 9 ok, 0 failed" ] || fail "wrong counts after the run again"

# Runs the report tells apart: nneval failed (an input missing, an input
# cut short), made anew with --replace and not run yet.
rm "$work/parallel/g3/v0.mat"
sh "$example/run_one.sh" "$nneval" "$work/parallel/g3" 2>/dev/null
[ $? -eq 1 ] || fail "run_one.sh did not exit with nneval's status 1"
rm "$work/parallel/g6/specs.mat"
head -c 40 "$work/inputs/specs.mat" >"$work/parallel/g6/specs.mat"
sh "$example/run_one.sh" "$nneval" "$work/parallel/g6" 2>/dev/null
[ $? -eq 1 ] || fail "run_one.sh did not exit with nneval's status 1 for an input cut short"
# The log's first line says only that an input failed; the next names it.
damage=$(sed -n 2p "$work/parallel/g6/nneval.log")
case $damage in
  "$work/parallel/g6/specs.mat: "?*) ;;
  *) fail "the log of an input cut short does not name it on its second line: $(cat "$work/parallel/g6/nneval.log")" ;;
esac
sh "$example/make_runs.sh" --replace "$work/inputs" "$work/parallel" "$work/configs/g4.txt" ||
  fail "make_runs.sh --replace failed"
[ ! -e "$work/parallel/g4/res.mat" ] && [ -L "$work/parallel/g4/v0.mat" ] ||
  fail "make_runs.sh --replace did not make g4 anew"
[ -f "$work/parallel/g5/res.mat" ] || fail "make_runs.sh --replace touched another directory"
sh "$example/sweep_report.sh" "$work/parallel" >"$work/report.txt" && fail "sweep_report.sh exited 0 with failed runs"
grep -Eq "^g3 +failed +-  exit 1: cannot open input file $work/parallel/g3/v0.mat: No such file or directory \(see $work/parallel/g3/nneval\.log\)$" \
  "$work/report.txt" || fail "the report does not say why g3 failed: $(cat "$work/report.txt")"
grep -Fqx "$(printf '%-24s %-6s %10s  %s' g6 failed - "exit 1: $damage (see $work/parallel/g6/nneval.log)")" \
  "$work/report.txt" || fail "the report does not say why g6 failed: $(cat "$work/report.txt")"
grep -Eq '^g4 +failed +-  no exit status: not run, still running or stopped$' "$work/report.txt" ||
  fail "the report does not say that g4 did not run: $(cat "$work/report.txt")"
[ "$(tail -n 1 "$work/report.txt")" = "9 runs: 6 ok, 3 failed" ] || fail "wrong counts with three failed runs"

# nneval's notes on a save an earlier run left interrupted, which it put right
# before it read anything, are no failure; any other line is. A stand-in for
# nneval writes each case's lines and exits with its status.
cat >"$work/lines_nneval" <<'SCRIPT'
#!/bin/sh
{ read -r status; cat >&2; } <"$NN_DATA_DIR/lines.txt"
exit "$status"
SCRIPT
chmod +x "$work/lines_nneval"
# case name, run_one.sh's status, nneval's status, the lines (@D@: the run's directory)
while IFS='|' read -r name expected status lines; do
  d=$work/notes/$name
  mkdir -p "$d"
  text=$lines
  while :; do
    case $text in
      *@D@*) printf '%s%s' "${text%%@D@*}" "$d" && text=${text#*@D@} ;;
      *) printf '%s' "$text" && break ;;
    esac
  done >"$work/lines.fmt"
  { echo "$status"; printf '%b' "$(cat "$work/lines.fmt")"; } >"$d/lines.txt"
  sh "$example/run_one.sh" "$work/lines_nneval" "$d" 2>"$work/notes.err"
  got=$?
  [ "$got" -eq "$expected" ] && [ "$(cat "$d/nneval.status")" = "$expected" ] ||
    fail "run_one.sh gave $got for $name, not $expected: $(cat "$d/nneval.log")"
  [ "$expected" -ne 0 ] || [ ! -s "$work/notes.err" ] || fail "run_one.sh named the good run $name: $(cat "$work/notes.err")"
done <<'CASES'
one file|0|0|undid an interrupted save: @D@/res.mat is as it was before it\n
three files|0|0|undid an interrupted save: @D@/res.mat, @D@/Jv.mat and @D@/t.mat are as they were before it\n
damaged record|0|0|a damaged record of an interrupted save is removed: @D@/nneval-0000002a.rec: line 2: it is not a number\n
both|0|0|a damaged record of an interrupted save is removed: @D@/nneval-0000002a.rec: line 1: it ends early\nundid an interrupted save: @D@/res.mat is as it was before it\n
no line break at the end|0|0|undid an interrupted save: @D@/res.mat is as it was before it
a note then the engine|3|0|undid an interrupted save: @D@/res.mat is as it was before it\ninvalid engine configuration: gain=x is not a number\n
the start of a note alone|3|0|undid an interrupted save: @D@/res.mat\n
a record elsewhere|3|0|a damaged record of an interrupted save is removed: /elsewhere/nneval-0000002a.rec: line 2: it is not a number\n
a note and nneval failed|1|1|undid an interrupted save: @D@/res.mat is as it was before it\ncannot open input file @D@/v0.mat: No such file or directory\n
CASES

# The same with nneval itself: a damaged record, and, where strace can stop
# a run at its third rename, a save interrupted for real. Both runs are good,
# and the report shows the note beside ok.
sh "$example/make_runs.sh" "$work/inputs" "$work/repaired" "$work/configs/g1.txt" "$work/configs/g2.txt" ||
  fail "make_runs.sh failed"
printf 'nneval replace record 1\nfiles x\n' >"$work/repaired/g1/nneval-7ffffff0.rec"
chmod 600 "$work/repaired/g1/nneval-7ffffff0.rec"
interrupted=no
if strace -o /dev/null true 2>/dev/null; then
  NN_DATA_DIR=$work/repaired/g2 strace -o /dev/null -e trace=rename -e inject=rename:signal=KILL:when=3 "$nneval" 2>/dev/null
  [ -f "$work/repaired/g2/nneval-"*.rec ] || fail "no record of the save stopped at its third rename"
  interrupted=yes
fi
for i in 1 2; do
  sh "$example/run_one.sh" "$nneval" "$work/repaired/g$i" || fail "run_one.sh failed for repaired/g$i: $(cat "$work/repaired/g$i/nneval.log")"
  cmp -s "$work/repaired/g$i/res.mat" "$work/single/g$i/res.mat" || fail "repaired/g$i/res.mat differs from a single run's"
done
case $(cat "$work/repaired/g1/nneval.log") in
  "a damaged record of an interrupted save is removed: $work/repaired/g1/nneval-7ffffff0.rec: line "*) ;;
  *) fail "repaired/g1 did not note the damaged record: $(cat "$work/repaired/g1/nneval.log")" ;;
esac
note=$(cat "$work/repaired/g2/nneval.log")
if [ "$interrupted" = yes ]; then
  g2=$work/repaired/g2
  [ "$note" = "undid an interrupted save: $g2/res.mat, $g2/Jv.mat and $g2/t.mat are as they were before it" ] ||
    fail "repaired/g2 did not note the save it undid: $note"
fi
sh "$example/sweep_report.sh" "$work/repaired" >"$work/report.txt" || fail "sweep_report.sh counts a repaired run as failed: $(cat "$work/report.txt")"
for i in 1 2; do
  log=$work/repaired/g$i/nneval.log
  if [ -s "$log" ]; then
    line=$(printf '%-24s %-6s %10s  %s' "g$i" ok "$(sed -n "/^g$i /s/^g$i  *ok  *\([^ ]*\).*/\1/p" "$work/report.txt")" "$(head -n 1 "$log") (see $log)")
  else
    line=$(printf '%-24s %-6s %10s' "g$i" ok "$(sed -n "/^g$i /s/^g$i  *ok  *\([^ ]*\).*/\1/p" "$work/report.txt")")
  fi
  grep -Fqx "$line" "$work/report.txt" || fail "the report's line for repaired/g$i is not $line: $(cat "$work/report.txt")"
done
grep -Eq '^g[12] +ok +[0-9]+\.[0-9]{6}( |$)' "$work/report.txt" || fail "no seconds for the repaired runs: $(cat "$work/report.txt")"

rm -rf "$work"
if [ "$interrupted" = yes ]; then
  echo "many runs: 9 directories at once and through the batch script, each as a single run, the refused one reported and run again; runs after an interrupted save good"
else
  echo "many runs: 9 directories at once and through the batch script, each as a single run, the refused one reported and run again; runs after a damaged record good (strace cannot run here: no save interrupted for real)"
fi

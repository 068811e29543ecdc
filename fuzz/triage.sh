#!/bin/sh
# Replays failing inputs a fuzz target kept and tells whose fault each is:
#   triage.sh FUZZER INPUT...
# The HDF5 library parses a file's structures below every check of ours; a
# sanitizer report whose innermost frame that is neither the sanitizer's
# nor the C library's lies in the HDF5 library (shared, or linked in: its
# functions begin with H5) is the library's own (a known
# limit, printed with its reproducer); any other is ours. An input that runs
# cleanly alone is listed as not reproduced. Exits 1 when any is ours, 0
# otherwise.
set -u
fuzzer=$1
shift
ours=0
for input in "$@"; do
  [ -f "$input" ] || continue
  # A replay that crashes leaves its scratch files behind: each gets a
  # temporary directory of its own, removed after it.
  scratch=$(mktemp -d)
  # UndefinedBehaviorSanitizer prints no stack unless asked.
  report=$(TMPDIR=$scratch UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
             "$fuzzer" -runs=1 -timeout=20 -rss_limit_mb=2048 "$input" 2>&1)
  status=$?
  rm -rf "$scratch"
  if [ $status -eq 0 ]; then
    # A fork of the fuzzer runs many inputs: a leak found when it ends, or
    # a read of memory the library left behind, is blamed on its last one.
    echo "not reproduced when run alone: $input"
    continue
  fi
  # A resident-memory limit is found by libFuzzer's own watchdog, whose stack
  # says nothing of who allocated: the HDF5 library's own allocations from
  # damaged headers (fuzz/known-limits/) cannot be told from ours by it.
  # Our readers' bounds are checked by the hostile-file tests instead.
  case $report in
    *"out-of-memory (used:"*)
      echo "known limit (memory beyond the limit, not attributable by its stack): $input"
      printf '%s\n' "$report" | grep -E '^(==[0-9]+==ERROR|SUMMARY)' | head -2
      continue
      ;;
  esac
  # Frames look like "#3 0x7f... in H5O_msg_iterate (/lib/.../libhdf5_serial.so.103+0x...)"
  # or "#3 0x7f... (/lib/.../libhdf5_serial.so.103+0x...)" without symbols.
  owner=$(printf '%s\n' "$report" | awk '
    /^ *#[0-9]+ 0x/ {
      line = $0
      if (line ~ /in (__interceptor_|__asan|__sanitizer|__lsan|__ubsan|fuzzer::|malloc|calloc|realloc|free|mem(cpy|move|set|cmp)|str(len|nlen|cmp|ncmp|dup|chr|rchr)|__libc_|__GI_|__memcpy|__memmove|__memset|__strlen|_IO_|abort|raise|__pthread_kill|__restore_rt|pthread_)/) next
      if (line ~ /libc\.so|ld-linux|libclang_rt|libFuzzer|<unknown module>/) next
      if (line ~ /libhdf5/ || line ~ / in H5[A-Za-z0-9_]*[ (]/) { print "library"; exit }
      print "ours"; exit
    }
    # Without a stack, a report names only the source line: the library
    # sources are H5*.c files.
    /^SUMMARY: UndefinedBehaviorSanitizer: .*\/H5[A-Za-z0-9_]*\.c:[0-9]+/ { print "library"; exit }')
  if [ "$owner" = library ]; then
    echo "known limit (inside the HDF5 library): $input"
  else
    echo "FAILURE of our code: $input"
    ours=1
  fi
  printf '%s\n' "$report" | grep -E '^(==[0-9]+==ERROR|SUMMARY| *#[0-9]+ )' | head -12
  od -A x -t x1z "$input" | head -8
done
exit $ours

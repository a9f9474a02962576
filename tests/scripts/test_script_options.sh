#!/usr/bin/env bash
# The scripts' command lines: --help and -h print the usage and end at once; an unknown
# option or argument is refused with status 2 before anything is installed or built (a
# mistyped "scripts/test --biuld" must not start a full run). Each case has a time limit,
# so a script that wrongly starts working fails its row instead of running on.
#
#   test_script_options.sh REPOSITORY
set -uo pipefail
root=$1
failures=0

check() {  # expected-status expected-text script arguments...
  local want=$1 text=$2 script=$3 out status
  shift 3
  out=$(timeout 20 "$root/scripts/$script" "$@" 2>&1)
  status=$?
  if [ "$status" != "$want" ] || [[ $out != *"$text"* ]]; then
    echo "FAILED: scripts/$script $*: status $status (wanted $want), output:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  fi
}

for script in test main-job windows-job bench bench-bridge bench-csp install-deps; do
  check 0 "scripts/$script" "$script" --help
  check 0 "scripts/$script" "$script" -h
  check 2 "unknown" "$script" --biuld
done
check 2 "unknown argument build" test build
check 2 "one MESSAGE only" main-job "pay" "twice"
ZEUK_KEY_TYPE=21 check 2 "the types that sign at once" main-job
ZEUK_KEY_TYPE=21 check 2 "the types that sign at once" windows-job
ZEUK_USER_PIN=50936042 check 2 "not the factory PIN" windows-job
DISPLAY= check 2 "needs an X display" windows-job --show
check 2 "--benchmark_" bench --filter=sha

[ $failures = 0 ] && echo "all script command lines as expected"
exit $((failures != 0))

#!/usr/bin/env bash
# The scripts' command lines: --help and -h print the usage and end at once; an unknown
# option or argument is refused with status 2 before anything is installed or built (a
# mistyped "scripts/test --biuld" must not start a full run). Each case has a time limit,
# so a script that wrongly starts working fails its row instead of running on.
# vkey-pkcs11 --background is meant for eval "$(...)": its standard output alone is checked
# there (a refusal leaves "false" for the eval, a mistyped --background too), against a
# stand-in for a running background key (a process naming its key state), which it
# answers before building anything. A job whose build folder another run holds refuses at
# once.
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

for script in test main-job windows-job vkey-pkcs11 bench bench-bridge bench-csp install-deps; do
  check 0 "scripts/$script" "$script" --help
  check 0 "scripts/$script" "$script" -h
  check 2 "unknown" "$script" --biuld
done
check 2 "unknown argument build" test build
check 2 "one MESSAGE only" main-job "pay" "twice"
ZEUK_KEY_TYPE=21 check 2 "the types that sign at once" main-job
ZEUK_KEY_TYPE=21 check 2 "the types that sign at once" windows-job
ZEUK_USER_PIN=50936042 check 2 "not the factory PIN" windows-job
for script in main-job windows-job; do
  ZEUK_USER_PIN=123456789 check 2 "6 to 8 letters or digits" "$script"
done
DISPLAY= check 2 "needs an X display" windows-job --show
check 2 "--benchmark_" bench --filter=sha

check_eval() {  # expected-status expected-stdout arguments...
  local want=$1 text=$2 out status
  shift 2
  out=$(timeout 20 "$root/scripts/vkey-pkcs11" "$@" 2>/dev/null)
  status=$?
  if [ "$status" != "$want" ] || [ "$out" != "$text" ]; then
    echo "FAILED: scripts/vkey-pkcs11 $*: status $status (wanted $want), standard output:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  fi
}
check_eval 2 false --background 99
check_eval 2 false --backgroud
build=$(mktemp -d)
# The stand-in names the run folder's key state on its command line, as the daemon does.
bash -c 'sleep 60 & trap "kill \$!" TERM; wait' zeuk-vkeyd --state "$build/main-job/vkey-pkcs11/state" </dev/null >/dev/null 2>&1 &
stand_in=$!
mkdir -p "$build/main-job/vkey-pkcs11"
echo "$stand_in" >"$build/main-job/vkey-pkcs11/pid"
echo 127.0.0.1:40123 >"$build/main-job/vkey-pkcs11/address"
echo 20 >"$build/main-job/vkey-pkcs11/type"
ZEUK_BUILD_DIR=$build check_eval 0 "export ZEUK_VKEY=127.0.0.1:40123
export MODULE=$build/main-job/pkcs11/Kerno_ZEUK_pkcs11.so" --background
ZEUK_BUILD_DIR=$build check_eval 1 false --background 36
# This shell holds the jobs' locks, as a run in progress would.
mkdir -p "$build/windows-job"
exec {main_lock}>>"$build/main-job/.job-lock" {windows_lock}>>"$build/windows-job/.job-lock"
flock -n "$main_lock" && flock -n "$windows_lock" || { echo "FAILED: the test could not take the locks" >&2; failures=$((failures + 1)); }
ZEUK_BUILD_DIR=$build check 1 "another run holds the job in $build/main-job" main-job
ZEUK_BUILD_DIR=$build check 1 "another run holds the job in $build/windows-job" windows-job
ZEUK_BUILD_DIR=$build check 1 "another run holds the job in $build/main-job" vkey-pkcs11 --stop
ZEUK_BUILD_DIR=$build check_eval 1 false --background
exec {main_lock}>&- {windows_lock}>&-
kill "$stand_in"
rm -rf "$build"

[ $failures = 0 ] && echo "all script command lines as expected"
exit $((failures != 0))

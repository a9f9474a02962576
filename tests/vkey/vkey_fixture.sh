#!/bin/sh
# The virtual key's daemon as a test fixture.
#
#   vkey_fixture.sh start DIR DAEMON   start DAEMON on a free loopback port with a fresh
#                                      state folder DIR/state; DIR/address gets its address
#   vkey_fixture.sh run DIR COMMAND... run COMMAND with ZEUK_VKEY naming that address
#   vkey_fixture.sh stop DIR           stop the daemon; fails when it is no longer running
#                                      (it died during the tests) or its log shows a
#                                      sanitizer report
set -eu

action=$1
dir=$2
shift 2

# Running, and not a zombie waiting for a parent that never reaps it.
alive() {
  state=$(ps -o stat= -p "$1" 2>/dev/null || true)
  [ -n "$state" ] && [ "${state#Z}" = "$state" ]
}

stop_previous() {
  if [ -f "$dir/pid" ]; then
    kill "$(cat "$dir/pid")" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
}

case "$action" in
start)
  daemon=$1
  stop_previous
  rm -rf "$dir"
  mkdir -p "$dir"
  # Detached from the test runner's output, which it waits on otherwise.
  "$daemon" --port 0 --state "$dir/state" --ready-file "$dir/address" \
    </dev/null >"$dir/daemon.log" 2>&1 &
  echo $! >"$dir/pid"
  tries=0
  while [ ! -s "$dir/address" ]; do
    tries=$((tries + 1))
    if [ $tries -gt 200 ] || ! alive "$(cat "$dir/pid")"; then
      echo "the daemon did not start:" >&2
      cat "$dir/daemon.log" >&2
      exit 1
    fi
    sleep 0.05
  done
  echo "daemon at $(cat "$dir/address"), state in $dir/state"
  ;;
run)
  ZEUK_VKEY=$(cat "$dir/address")
  export ZEUK_VKEY
  exec "$@"
  ;;
stop)
  status=0
  pid=$(cat "$dir/pid" 2>/dev/null || echo "")
  if [ -z "$pid" ] || ! alive "$pid"; then
    echo "the daemon is not running any more" >&2
    status=1
  else
    kill "$pid"
    tries=0
    while alive "$pid" && [ $tries -lt 100 ]; do
      tries=$((tries + 1))
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/pid"
  if grep -q -E "ERROR: AddressSanitizer|runtime error:|LeakSanitizer" "$dir/daemon.log" 2>/dev/null; then
    status=1
  fi
  [ $status = 0 ] || cat "$dir/daemon.log" >&2
  exit $status
  ;;
*)
  echo "usage: vkey_fixture.sh start DIR DAEMON | run DIR COMMAND... | stop DIR" >&2
  exit 2
  ;;
esac

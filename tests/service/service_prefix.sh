#!/bin/sh
# A Wine prefix of its own for the installed device service. Wine's service manager gives
# the services it starts the system environment as the registry held it when the
# prefix's wineserver started, so the virtual key's address goes there first and the
# prefix's wineserver is started afresh.
#
#   service_prefix.sh start PREFIX VKEYDIR   create PREFIX on first use, write the address
#                                            in VKEYDIR/address into the system
#                                            environment, restart PREFIX's wineserver
#   service_prefix.sh stop PREFIX            end every process of PREFIX
set -eu

action=$1
prefix=$2
export WINEPREFIX="$prefix" WINEDEBUG=-all

case "$action" in
start)
  vkeydir=$3
  # Every Wine process below is detached from the test runner's output, which it would
  # otherwise hold open for as long as the wineserver lives.
  if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$prefix"
    wineboot -i </dev/null >/dev/null 2>&1 || true
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
  fi
  wine reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
    /v ZEUK_VKEY /d "$(cat "$vkeydir/address")" /f </dev/null >/dev/null 2>&1
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  ;;
stop)
  wineserver -k </dev/null >/dev/null 2>&1 || true
  ;;
*)
  echo "usage: service_prefix.sh start PREFIX VKEYDIR | stop PREFIX" >&2
  exit 2
  ;;
esac

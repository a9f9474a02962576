#!/bin/sh
# Runs the tray icon's tests of client_tests.exe under xvfb-run, in the Wine prefix with a
# real graphics driver that screenshot.sh uses too (the tests' own prefix has the null
# driver, which has no notification area):
#   tests/client/tray_tests.sh WIN64_BUILD
# Leaves the open menu's picture in WIN64_BUILD/tests/client/client-tray-menu.png.
set -eu
build=$(cd "$1" && pwd)
export WINEPREFIX=$build/wineprefix-screen WINEDEBUG=-all ZEUK_TRAY_DISPLAY=1
unset ZEUK_VKEY || true
[ -f "$WINEPREFIX/system.reg" ] || { wineboot -i >/dev/null 2>&1 || true; wineserver -w; }
trap 'wineserver -k 2>/dev/null || true' EXIT
xvfb-run -a -s "-screen 0 1024x768x24" \
  sh -c "wine '$build/tests/client/client_tests.exe' --gtest_filter='TrayIcon.*'; status=\$?; wineserver -k; exit \$status"

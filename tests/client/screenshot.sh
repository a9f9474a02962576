#!/bin/sh
# Pictures of the client with one virtual key, for a person to look at (the main dialog,
# the notice after a refresh, the PIN change the factory-PIN warning opens):
#   tests/client/screenshot.sh [BUILD]      (BUILD: the build folder, default build/)
# Needs the native and win64 builds (scripts/test --build). Runs under xvfb-run in a Wine
# prefix of its own (the tests' prefix uses the null graphics driver, which draws
# nothing); writes BUILD/win64/client-main-dialog.png, client-notice.png and
# client-pin-dialog.png.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tests=$build/win64/tests/client
state=$(mktemp -d)
export WINEPREFIX=$build/win64/wineprefix-screen WINEDEBUG=-all
[ -f "$WINEPREFIX/system.reg" ] || { wineboot -i >/dev/null 2>&1 || true; wineserver -w; }

port=$(( 20000 + $$ % 20000 ))
"$build/native/vkey/zeuk-vkeyd" --port "$port" --state "$state" >/dev/null 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null; WINEPREFIX=$WINEPREFIX wineserver -k 2>/dev/null; rm -rf "$state"' EXIT
sleep 1
"$build/native/vkey/zeuk-vkey" --port "$port" insert 21 --formatted >/dev/null
out=$build/win64/client-main-dialog.png
notice=$build/win64/client-notice.png
pin=$build/win64/client-pin-dialog.png
rm -f "$out" "$notice" "$pin"
ZEUK_VKEY=127.0.0.1:$port xvfb-run -a -s "-screen 0 1024x768x24" \
  sh -c "wine '$tests/client_screenshot.exe' 'Z:$out' 'Z:$notice' 'Z:$pin'; wineserver -w"
[ -s "$out" ] && [ -s "$notice" ] && [ -s "$pin" ] && echo "$out" && echo "$notice" && echo "$pin"

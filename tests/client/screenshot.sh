#!/bin/sh
# The pictures of the client in docs/pictures/, from the real program: the Windows job
# prepares its prefix with a key that holds a certificate, signs, and takes the pictures
# (main window, About box, tray menu, PIN dialog, main window in Simplified Chinese) on a
# virtual screen; they are copied here for the README.
#   tests/client/screenshot.sh
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/windows-job" --screenshots
pictures=${ZEUK_BUILD_DIR:-$root/build}/windows-job/result/pictures
mkdir -p "$root/docs/pictures"
for name in main-window about tray-menu pin-dialog main-window-zh; do
  cp "$pictures/$name.png" "$root/docs/pictures/$name.png"
  echo "$root/docs/pictures/$name.png"
done

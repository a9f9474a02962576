#!/bin/sh
# The native module as PKCS#11 applications see it: OpenSC's pkcs11-tool, p11-kit with a
# module file, NSS's modutil and PyKCS11, against virtual keys of
# the test fixture's daemon (ZEUK_VKEY). Ends non-zero at the first peer that does not see
# what it should. (GnuTLS's p11tool opens a session before it lists a token, so it waits
# for the module's sessions.)
#
#   peer_tools.sh MODULE VKEY_CLI SANITIZED
set -eu

module=$1
cli=$2
sanitized=$3
port=${ZEUK_VKEY##*:}
work=$(mktemp -d)
serials=""
cleanup() {
  for s in $serials; do "$cli" --port "$port" remove "$s" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A module built with the sanitizers needs their runtime loaded first in the peer's process.
if [ "$sanitized" = ON ]; then
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
  ASAN_OPTIONS=detect_leaks=0
  export LD_PRELOAD ASAN_OPTIONS
fi

fail() {
  echo "FAILED: $1" >&2
  [ -f "$work/out" ] && cat "$work/out" >&2
  exit 1
}
# expect TEXT: the last peer's output holds TEXT.
expect() {
  grep -qF -- "$1" "$work/out" || fail "no \"$1\" in the output"
}

insert() {  # type, blank|formatted
  s=$("$cli" --port "$port" insert "$1" "--$2" | sed -n 's/^inserted \([^ ]*\) .*/\1/p')
  serials="$serials $s"
  echo "$s"
}

first=$(insert 20 formatted)
second=$(insert 21 formatted)

echo "== pkcs11-tool -I -L -M -T"
pkcs11-tool --module "$module" -I >"$work/out" 2>&1 || fail "pkcs11-tool -I"
expect "Cryptoki version 2.20"
expect "ZEMV PKCS#11 Library (ver 1.23)"
pkcs11-tool --module "$module" -L >"$work/out" 2>&1 || fail "pkcs11-tool -L"
expect "Slot 0 (0x1000000): ZEMV opTiva518"
expect "Slot 1 (0x2000000): ZEMV opTiva518"
expect "serial num         : $first"
expect "serial num         : $second"
expect "token label        : ZE UKey"
pkcs11-tool --module "$module" -M >"$work/out" 2>&1 || fail "pkcs11-tool -M"
expect "RSA-PKCS-KEY-PAIR-GEN, keySize={1024,2048}, generate_key_pair"
expect "SHA256-RSA-PKCS, keySize={1024,2048}, sign, verify"
expect "AES-MAC"
pkcs11-tool --module "$module" -T >"$work/out" 2>&1 || fail "pkcs11-tool -T"
expect "$first"

echo "== pkcs11-tool --init-token"
blank=$(insert 20 blank)
slot=$(pkcs11-tool --module "$module" -L 2>/dev/null | awk -v s="$blank" '
  /^Slot [0-9]+ \(0x/ { id = $3; gsub(/[()]/, "", id) }
  $0 ~ "serial num +: " s "$" { print id }')
[ -n "$slot" ] || fail "no slot for the blank key $blank"
pkcs11-tool --module "$module" --slot "$slot" --init-token --so-pin 24681357 --label "Peer token" \
  >"$work/out" 2>&1 || fail "pkcs11-tool --init-token"
pkcs11-tool --module "$module" -L >"$work/out" 2>&1 || fail "pkcs11-tool -L after the format"
expect "token label        : Peer token"
pkcs11-tool --module "$module" --slot "$slot" --init-token --so-pin 11112222 --label "Other" \
  >"$work/out" 2>&1 && fail "a format with a wrong SO PIN succeeded"
expect "CKR_PIN_INCORRECT"

echo "== p11-kit list-modules"
# p11-kit reads a user's module files for programs that do not run as root.
home=$work/home
mkdir -p "$home/.config/pkcs11/modules"
printf 'module: %s\n' "$module" >"$home/.config/pkcs11/modules/zeuk.module"
chmod -R a+rX "$work"
as_user=""
[ "$(id -u)" = 0 ] && as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups"
HOME=$home $as_user p11-kit list-modules >"$work/out" 2>&1 || fail "p11-kit list-modules"
expect "zeuk: $module"
expect "library-description: ZEMV PKCS#11 Library"
expect "token: Peer token"

echo "== modutil"
mkdir "$work/nss"
modutil -create -dbdir "sql:$work/nss" -force >/dev/null 2>&1 || fail "modutil -create"
modutil -add zeuk -libfile "$module" -dbdir "sql:$work/nss" -force >"$work/out" 2>&1 || fail "modutil -add"
modutil -list zeuk -dbdir "sql:$work/nss" >"$work/out" 2>&1 || fail "modutil -list"
expect "ZEMV PKCS#11 Library"
expect "Token Name: ZE UKey"

echo "== PyKCS11"
# Debian's interpreter, where python3-pykcs11 is installed.
/usr/bin/python3 - "$module" "$first" >"$work/out" 2>&1 <<'PY' || fail "PyKCS11"
import sys
import PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slots = lib.getSlotList(tokenPresent=True)
serials = [lib.getTokenInfo(s).serialNumber.strip() for s in slots]
assert sys.argv[2] in serials, serials
again = lib.getSlotList()
assert slots == again, (slots, again)
mechanisms = lib.getMechanismList(slots[0])
assert len(mechanisms) == 49, len(mechanisms)
assert mechanisms[0] == "CKM_RSA_PKCS_KEY_PAIR_GEN", mechanisms[0]
print("ok", len(slots), "slots")
PY
expect "ok"
echo "== all peers see the keys"

#!/bin/sh
# The native module as PKCS#11 applications see it: OpenSC's pkcs11-tool, p11-kit with a
# module file, GnuTLS's p11tool, NSS's modutil, certutil, selfserv and tstclnt, and PyKCS11,
# against virtual keys of the test fixture's daemon (ZEUK_VKEY): listing, formatting,
# objects and PINs, then key generation, signatures checked by openssl, the peers' own test
# runs and a TLS client authentication with the token's key. Ends non-zero at the first
# peer that does not see what it should.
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

slot_of() {  # serial: the slot ID pkcs11-tool lists for the key
  pkcs11-tool --module "$module" -L 2>/dev/null | awk -v s="$1" '
    /^Slot [0-9]+ \(0x/ { id = $3; gsub(/[()]/, "", id) }
    $0 ~ "serial num +: " s "$" { print id }'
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
slot=$(slot_of "$blank")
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
if [ "$(id -u)" = 0 ]; then
  as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups"
  # The user's own home, where the module keeps its device lock file when the user has no
  # runtime folder.
  chown -R nobody:nogroup "$home"
fi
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
echo "== p11tool --list-tokens"
p11tool --provider "$module" --list-tokens >"$work/out" 2>&1 || fail "p11tool --list-tokens"
expect "serial=$first"
expect "Label: Peer token"

# The formatted key's slot, for the object peers below.
slot=$(slot_of "$first")
[ -n "$slot" ] || fail "no slot for the key $first"
tool() { pkcs11-tool --module "$module" --slot "$slot" "$@"; }

echo "== pkcs11-tool objects"
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -subj "/CN=Peer holder" \
  -days 30 >/dev/null 2>&1 || fail "openssl req"
openssl pkcs8 -topk8 -nocrypt -in "$work/key.pem" -outform DER -out "$work/key.der" || fail "openssl pkcs8"
openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der" || fail "openssl x509"
tool -l --pin 50936042 --write-object "$work/key.der" --type privkey --label Peer --id 01 >"$work/out" 2>&1 ||
  fail "pkcs11-tool --write-object privkey"
tool -l --pin 50936042 --write-object "$work/cert.der" --type cert --label Peer --id 01 >"$work/out" 2>&1 ||
  fail "pkcs11-tool --write-object cert"
printf 'note' >"$work/note"
tool -l --pin 50936042 --write-object "$work/note" --type data --label note >"$work/out" 2>&1 ||
  fail "pkcs11-tool --write-object data"
tool -O >"$work/out" 2>&1 || fail "pkcs11-tool -O"
expect "Public Key Object; RSA 1024 bits"
expect "subject:    DN: CN=Peer holder"
grep -q "Private Key Object" "$work/out" && fail "a private key without a login"
tool -O -l --pin 50936042 >"$work/out" 2>&1 || fail "pkcs11-tool -O -l"
expect "Private Key Object; RSA"
expect "label:      Peer"
expect "ID:         012336"
expect "label:          'note'"
tool -l --pin 50936042 --delete-object --type data --label note >"$work/out" 2>&1 || fail "pkcs11-tool --delete-object"
tool -O -l --pin 50936042 >"$work/out" 2>&1 || fail "pkcs11-tool -O -l after the delete"
grep -q "'note'" "$work/out" && fail "the data object is still there"
tool --generate-random 1000 --output-file "$work/random" >"$work/out" 2>&1 || fail "pkcs11-tool --generate-random"
[ "$(wc -c <"$work/random")" -eq 1000 ] || fail "1000 random bytes"

echo "== certutil"
echo 50936042 >"$work/pin"
certutil -L -d "sql:$work/nss" -h "ZE UKey" -f "$work/pin" >"$work/out" 2>&1 || fail "certutil -L"
expect "ZE UKey:Peer"
certutil -K -d "sql:$work/nss" -h "ZE UKey" -f "$work/pin" >"$work/out" 2>&1 || fail "certutil -K"
expect "012336"

echo "== PyKCS11 objects"
/usr/bin/python3 - "$module" "$first" >"$work/out" 2>&1 <<'PY' || fail "PyKCS11 objects"
import sys
import PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = [s for s in lib.getSlotList(tokenPresent=True) if lib.getTokenInfo(s).serialNumber.strip() == sys.argv[2]][0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login("50936042")
# A listing while logged in keeps the session, its login and the objects.
assert slot in lib.getSlotList(tokenPresent=True)
keys = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])
assert len(keys) == 1, keys
assert session.getAttributeValue(keys[0], [PyKCS11.CKA_LABEL])[0] == "Peer"
made = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, True),
                             (PyKCS11.CKA_LABEL, "py"), (PyKCS11.CKA_VALUE, b"\x01\x02")])
found = session.findObjects([(PyKCS11.CKA_LABEL, "py")])
assert len(found) == 1
assert bytes(session.getAttributeValue(found[0], [PyKCS11.CKA_VALUE])[0]) == b"\x01\x02"
session.destroyObject(found[0])
session.logout()
print("ok objects")
PY
expect "ok objects"

echo "== pkcs11-tool --init-pin --change-pin"
tool --init-pin --login --login-type so --so-pin 50936042 --new-pin 13571357 >"$work/out" 2>&1 ||
  fail "pkcs11-tool --init-pin"
tool --change-pin --pin 13571357 --new-pin 24682468 >"$work/out" 2>&1 || fail "pkcs11-tool --change-pin"
tool -O -l --pin 24682468 >"$work/out" 2>&1 || fail "pkcs11-tool -O -l with the new PIN"
expect "Private Key Object; RSA"
tool -O -l --pin 50936042 >"$work/out" 2>&1 && fail "the old PIN still works"
expect "CKR_PIN_INCORRECT"
echo "== all peers see the keys"

# Signing, verification, decryption and digests through the peers, on a key of its own,
# formatted under a label of its own so that NSS finds it by name.
pin=50936042
signer=$(insert 20 blank)
slot=$(slot_of "$signer")
[ -n "$slot" ] || fail "no slot for the key $signer"
p11() { pkcs11-tool --module "$module" --slot "$slot" "$@"; }
p11 --init-token --so-pin 24681357 --label Signer >"$work/out" 2>&1 || fail "--init-token Signer"
p11 --init-pin --login --login-type so --so-pin 24681357 --new-pin $pin >"$work/out" 2>&1 || fail "--init-pin Signer"

echo "== pkcs11-tool --keypairgen, --sign, --verify"
p11 -l --pin $pin --keypairgen --key-type rsa:2048 --label sig --id 01 >"$work/out" 2>&1 || fail "--keypairgen"
expect "Public Key Object; RSA 2048 bits"
# The module names the key's pairs by the suffix of their IDs: "#6" for the exchange pair.
id=012336
p11 --read-object --type pubkey --id $id -o "$work/pub.der" >"$work/out" 2>&1 || fail "--read-object pubkey"
openssl rsa -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem" >"$work/out" 2>&1 || fail "openssl rsa"
printf 'transfer 100 to 12345678' >"$work/data"
for m in SHA256-RSA-PKCS:sha256 SHA1-RSA-PKCS:sha1 MD5-RSA-PKCS:md5; do
  mech=${m%%:*}
  p11 -l --pin $pin --sign -m "$mech" --id $id -i "$work/data" -o "$work/sig" >"$work/out" 2>&1 || fail "--sign $mech"
  openssl dgst "-${m##*:}" -verify "$work/pub.pem" -signature "$work/sig" "$work/data" >"$work/out" 2>&1 ||
    fail "openssl does not verify $mech"
  p11 --verify -m "$mech" --id $id -i "$work/data" --signature-file "$work/sig" >"$work/out" 2>&1 ||
    fail "--verify $mech"
  expect "Signature is valid"
done
p11 -l --pin $pin --sign -m RSA-PKCS --id $id -i "$work/data" -o "$work/sig" >"$work/out" 2>&1 || fail "--sign RSA-PKCS"
openssl pkeyutl -verifyrecover -pubin -inkey "$work/pub.pem" -in "$work/sig" -out "$work/recovered" >"$work/out" 2>&1 ||
  fail "openssl verifyrecover"
cmp -s "$work/data" "$work/recovered" || fail "RSA-PKCS signs something else"

echo "== pkcs11-tool --test"
p11 --test --login --pin $pin --allow-sw >"$work/out" 2>&1 || fail "pkcs11-tool --test"
expect "SHA256-RSA-PKCS: OK"
expect "No errors"
p11 --test --login --pin $pin --allow-sw --use-locking --test-threads GISLT0GISL --test-threads GISLT0 \
  >"$work/out" 2>&1 || fail "pkcs11-tool --test --test-threads"
expect "No errors"
# Threads that initialise while others list: a second C_Initialize re-initialises, so the
# others may find their slot gone, but every thread must end and the tool with success.
p11 -L --use-locking --test-threads ILGISLT0 --test-threads ILGISL --test-threads GISLT0 \
  >"$work/out" 2>&1 || fail "pkcs11-tool --test-threads IL"
expect "test_threads cleanup finished"
p11 --test --login --pin $pin --allow-sw --test-fork >"$work/out" 2>&1 || fail "pkcs11-tool --test --test-fork"
expect "No errors"

echo "== p11tool --test-sign"
p11tool --provider "$module" --login --set-pin=$pin --test-sign "pkcs11:serial=$signer;object=sig;type=private" \
  >"$work/out" 2>&1 || fail "p11tool --test-sign"
[ "$(grep -c '\.\.\. ok$' "$work/out")" = 3 ] || fail "p11tool: not three ok"

echo "== NSS: a certificate on the token, client authentication with its key"
client=$work/client
server=$work/server
mkdir "$client" "$server"
echo $pin >"$work/pin"
head -c 64 /dev/urandom >"$work/noise"
certutil -N -d "sql:$client" --empty-password >/dev/null 2>&1 || fail "certutil -N"
modutil -add zeuk -libfile "$module" -dbdir "sql:$client" -force >/dev/null 2>&1 || fail "modutil -add"
certutil -S -d "sql:$client" -h Signer -f "$work/pin" -n client -s "CN=Peer client" -x -t "u,u,u" -k rsa -g 1024 \
  -z "$work/noise" >"$work/out" 2>&1 || fail "certutil -S on the token"
certutil -L -d "sql:$client" -h all -f "$work/pin" >"$work/out" 2>&1 || fail "certutil -L"
nick=$(sed -n 's/^\(Signer:[^ ]*\).*/\1/p' "$work/out" | head -n 1)
[ -n "$nick" ] || fail "no certificate on the token"
label=${nick#Signer:}
p11 -l --pin $pin --read-object --type cert --label "$label" -o "$work/client.der" \
  >/dev/null 2>&1 || fail "the token's certificate does not read"
certutil -N -d "sql:$server" --empty-password >/dev/null 2>&1
certutil -S -d "sql:$server" -n ca -s "CN=Peer CA" -x -t "CT,," -k rsa -g 2048 -z "$work/noise" >/dev/null 2>&1 ||
  fail "certutil -S ca"
certutil -S -d "sql:$server" -n server -s "CN=localhost" -c ca -t "u,u,u" -k rsa -g 2048 -8 localhost -m 2 \
  -z "$work/noise" >/dev/null 2>&1 || fail "certutil -S server"
certutil -A -d "sql:$server" -n client -t "T,," -i "$work/client.der" || fail "certutil -A client"
certutil -L -d "sql:$server" -n ca -a >"$work/ca.pem"
certutil -A -d "sql:$client" -n ca -t "CT,," -i "$work/ca.pem" || fail "certutil -A ca"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
timeout 60 selfserv -d "sql:$server" -n server -p "$port" -rr -V tls1.2:tls1.2 -v >"$work/selfserv" 2>&1 &
served=$!
tries=0
until grep -q "selfserv: About to call accept" "$work/selfserv" 2>/dev/null || [ $tries -gt 100 ]; do
  tries=$((tries + 1)); sleep 0.1
done
# The client keeps its connection open; the server's report of the client's certificate
# is what counts.
echo "GET / HTTP/1.0" | timeout 30 tstclnt -d "sql:$client" -h localhost -p "$port" -n "$nick" -W "$work/pin" \
  -V tls1.2:tls1.2 >"$work/out" 2>&1 &
connected=$!
tries=0
until grep -q "selfserv: subject DN: CN=Peer client" "$work/selfserv" || [ $tries -gt 200 ]; do
  tries=$((tries + 1)); sleep 0.1
done
kill "$connected" "$served" 2>/dev/null || true
wait "$connected" "$served" 2>/dev/null || true
grep -q "selfserv: subject DN: CN=Peer client" "$work/selfserv" || { cat "$work/selfserv" >>"$work/out"; fail "selfserv saw no client certificate"; }

echo "== PyKCS11 signs and verifies"
/usr/bin/python3 - "$module" "$signer" $pin >"$work/out" 2>&1 <<'PY' || fail "PyKCS11 signing"
import sys
import PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = [s for s in lib.getSlotList(tokenPresent=True) if lib.getTokenInfo(s).serialNumber.strip() == sys.argv[2]][0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(sys.argv[3])
private = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_LABEL, "sig")])[0]
public = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_LABEL, "sig")])[0]
mechanism = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)
signature = bytes(session.sign(private, b"transfer 100", mechanism))
assert len(signature) == 256, len(signature)
assert session.verify(public, b"transfer 100", signature, mechanism)
assert not session.verify(public, b"transfer 101", signature, mechanism)
digest = bytes(session.digest(b"abc", PyKCS11.Mechanism(PyKCS11.CKM_SHA256, None))).hex()
assert digest == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", digest
print("signed and verified")
PY
expect "signed and verified"
echo "== the peers sign, verify and authenticate"

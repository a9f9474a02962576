#!/bin/sh
# The import tests' PKCS#12 files, made with openssl into the folder given: a 1024-bit key
# with its certificate and a CA certificate ("secret"), and a certificate without a key.
set -e
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -subj /CN=import-ca -days 3650 2>/dev/null
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/user.key" -out "$work/user.pem" -subj /CN=import-user -days 3650 2>/dev/null
openssl pkcs12 -export -inkey "$work/user.key" -in "$work/user.pem" -certfile "$work/ca.pem" \
  -passout pass:secret -out "$out/import_with_ca.p12"
openssl pkcs12 -export -nokeys -in "$work/user.pem" -passout pass:secret -out "$out/import_no_key.p12"

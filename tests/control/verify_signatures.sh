#!/bin/sh
# OpenSSL's verdict on the signatures the control made in the script road test: each
# signature, recovered with the certificate's public key, gives back the text signed.
# $1: the folder the test program left them in.
set -eu
dir=$1
[ -f "$dir/control_road_cert.pem" ] || { echo "no signatures from the script road test in $dir"; exit 1; }
for n in 1 2; do
  openssl pkeyutl -verifyrecover -certin -inkey "$dir/control_road_cert.pem" \
    -in "$dir/control_road_sig$n.bin" -out "$dir/control_road_rec$n.txt"
  cmp "$dir/control_road_sig$n.txt" "$dir/control_road_rec$n.txt"
  echo "signature $n: verified by OpenSSL"
done

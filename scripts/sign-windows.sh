#!/usr/bin/env bash
# Signs a Windows executable in place with Authenticode (Debian's osslsigncode):
#   scripts/sign-windows.sh FILE CERT KEY
# CERT is the PEM code-signing certificate (with its chain), KEY its PEM private
# key; QV_SIGN_PASS gives the key's password, QV_SIGN_TIMESTAMP a time-stamp
# server's URL (without one the signature counts only while the certificate is
# valid). Sign with minisign after this step: Authenticode changes the file.
set -euo pipefail
file=$1 cert=$2 key=$3
extra=()
[ -n "${QV_SIGN_PASS:-}" ] && extra+=(-pass "$QV_SIGN_PASS")
[ -n "${QV_SIGN_TIMESTAMP:-}" ] && extra+=(-ts "$QV_SIGN_TIMESTAMP")
osslsigncode sign -certs "$cert" -key "$key" "${extra[@]}" -n "Quorvale Launcher" -h sha256 \
    -in "$file" -out "$file.signed" >/dev/null
mv "$file.signed" "$file"
echo "signed $file"

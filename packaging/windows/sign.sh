#!/usr/bin/env bash
# sign.sh FILE: signs a Windows program in place with osslsigncode (Authenticode, SHA-256).
# The certificate comes from the environment, never from arguments, and nothing of the
# password is written out: VANTRELO_SIGN_PFX (a PKCS#12 file), VANTRELO_SIGN_PASSWORD, and
# VANTRELO_SIGN_TIMESTAMP_URL (an RFC 3161 timestamp server; without it the signature carries no
# timestamp and lapses with the certificate).
set -euo pipefail
file=$1
: "${VANTRELO_SIGN_PFX:?the certificate (VANTRELO_SIGN_PFX) is not set}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The password goes to osslsigncode in a file only this user can read, not on a command line.
(umask 077 && printf '%s' "${VANTRELO_SIGN_PASSWORD-}" >"$work/password")
timestamp=()
if [ -n "${VANTRELO_SIGN_TIMESTAMP_URL-}" ]; then
  timestamp=(-ts "$VANTRELO_SIGN_TIMESTAMP_URL")
fi
osslsigncode sign -pkcs12 "$VANTRELO_SIGN_PFX" -readpass "$work/password" -h sha256 \
  -n Vantrelo "${timestamp[@]}" -in "$file" -out "$work/signed" >"$work/log" 2>&1 ||
  { grep -v -i pass "$work/log" >&2; echo "sign.sh: signing $(basename "$file") failed" >&2; exit 1; }
cat "$work/signed" >"$file"
echo "signed $(basename "$file")"

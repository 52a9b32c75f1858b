#!/usr/bin/env bash
# installer_test.sh WINE_RUN PACKAGE_SH OBJDUMP OPENSSL_LICENCE FRONTEND CMAKE VERSION
#                   STUB_WINTUN STUB_LOADER TESTDATA VANTUN_CHECK_TEST -- PROGRAM.exe...
# The Windows package as an operator builds it for a release, and its installer under Wine:
#  1. the package build refuses a library that is not what it claims (not x64, missing an
#     export, another SHA-256) and names a package without the libraries so;
#  2. with both libraries (stand-ins exporting the same functions) and a throwaway certificate,
#     every program, the uninstaller and the installer are signed (osslsigncode verify);
#  3. a silent install (/S) into a fresh Wine prefix puts every file, the Start-menu entry and
#     the installed-programs entry in place; the installed vantun.exe checks the five documents;
#  4. the silent uninstall leaves nothing of it.
set -uo pipefail
wine_run=$1 package_sh=$2 objdump=$3 openssl_licence=$4 frontend=$5 cmake=$6 version=$7
stub_wintun=$8 stub_loader=$9 testdata=${10} check_test=${11}
shift 11
[ "$1" = "--" ] && shift
programs=("$@")
for tool in makensis osslsigncode openssl wine wineboot wineserver; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
package() {
  bash "$package_sh" --out "$1" --version "$version" --strip x86_64-w64-mingw32-strip \
    --objdump "$objdump" --openssl-licence "$openssl_licence" --frontend "$frontend" \
    --cmake "$cmake" --makensis "$(command -v makensis)" "${@:2}" -- "${programs[@]}"
}

# 1. Libraries that are not what they claim are refused; a package without them says so.
sha=$(sha256sum "$stub_wintun" | cut -d' ' -f1)
package "$work/bad" --wintun "${programs[0]}" >"$work/log" 2>&1 &&
  fail "a program was taken for wintun.dll"
grep -q 'is not a library' "$work/log" || fail "no reason for the program as a library: $(cat "$work/log")"
package "$work/bad" --wintun "$stub_loader" >"$work/log" 2>&1 && fail "the loader was taken for wintun.dll"
grep -q 'does not export Wintun' "$work/log" || fail "no reason for the missing export: $(cat "$work/log")"
package "$work/bad" --wintun "$stub_wintun" --wintun-sha256 "${sha/a/b}0" >"$work/log" 2>&1 &&
  fail "a wrong SHA-256 was accepted"
grep -q 'not the given' "$work/log" || fail "no reason for the SHA-256: $(cat "$work/log")"
package "$work/without" >"$work/log" 2>&1 || fail "package without libraries: $(cat "$work/log")"
[ -f "$work/without/vantrelo-$version-windows-x86_64-without-wintun-webview2loader.zip" ] ||
  fail "the zip's name does not say what is missing: $(ls "$work/without")"
[ -f "$work/without/vantrelo-$version-without-wintun-webview2loader-setup.exe" ] ||
  fail "the installer's name does not say what is missing: $(ls "$work/without")"
head -n 1 "$work/without"/*/README.txt | grep -q 'INCOMPLETE' || fail "the README does not say so"

# 2. A release: both libraries, a throwaway code-signing certificate.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Vantrelo test signer" \
  -addext extendedKeyUsage=codeSigning -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
export VANTRELO_SIGN_PASSWORD="throwaway-$RANDOM-$RANDOM"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/cert.pfx" \
  -passout env:VANTRELO_SIGN_PASSWORD
export VANTRELO_SIGN_PFX="$work/cert.pfx"
package "$work/release" --wintun "$stub_wintun" --wintun-sha256 "$sha" \
  --webview2-loader "$stub_loader" >"$work/log" 2>&1 || fail "release package: $(cat "$work/log")"
unset VANTRELO_SIGN_PFX
grep -q "$VANTRELO_SIGN_PASSWORD" "$work/log" && fail "the password shows in the build's output"
setup="$work/release/vantrelo-$version-setup.exe"
folder="$work/release/vantrelo-$version-windows-x86_64"
[ -f "$setup" ] || fail "no installer: $(ls "$work/release")"
verify() {
  osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify" 2>&1 ||
    fail "$(basename "$1") is not validly signed: $(tail -n 3 "$work/verify")"
}
verify "$setup"
for program in "$folder"/*.exe; do verify "$program"; done
# The uninstaller as the installer writes it: unpacked by a first install below.

# 3. A silent install into a fresh prefix.
# An earlier version, with a file that the new one no longer has.
cp "${programs[1]}" "$work/oldtool.exe"
bash "$package_sh" --out "$work/older" --version 0.0.1 --strip x86_64-w64-mingw32-strip \
  --objdump "$objdump" --openssl-licence "$openssl_licence" --frontend "$frontend" \
  --cmake "$cmake" --makensis "$(command -v makensis)" -- "${programs[@]}" "$work/oldtool.exe" \
  >"$work/log" 2>&1 || fail "the earlier package: $(cat "$work/log")"
wineboot --init >/dev/null 2>&1
wineserver -w
installed="$WINEPREFIX/drive_c/Program Files/Vantrelo"
wine "$work/older/vantrelo-0.0.1-without-wintun-webview2loader-setup.exe" /S >"$work/install.log" 2>&1 ||
  fail "the earlier installer failed: $(cat "$work/install.log")"
wineserver -w
[ -f "$installed/oldtool.exe" ] || fail "the earlier version was not installed: $(ls "$installed")"
# The new version over it: the earlier one is removed by its own uninstaller first. A folder of
# the player's choosing is not taken: the program runs elevated, so only Program Files, which
# only administrators can write.
wine "$setup" /S '/D=C:\users\Public\Vantrelo' >"$work/install.log" 2>&1 ||
  fail "the installer failed: $(cat "$work/install.log")"
wineserver -w
[ ! -e "$WINEPREFIX/drive_c/users/Public/Vantrelo" ] || fail "installed into the folder given by /D"
[ ! -e "$installed/oldtool.exe" ] || fail "a file of the earlier version stayed"
for file in vantrelo.exe vantun.exe wintun.dll WebView2Loader.dll README.txt uninstall.exe \
  licences/openssl.txt licences/page.txt; do
  [ -f "$installed/$file" ] || fail "not installed: $file"
done
[ "$(cd "$folder" && find . -type f | sort)" = "$(cd "$installed" && find . -type f ! -name uninstall.exe | sort)" ] ||
  fail "the installed files differ from the package's"
verify "$installed/uninstall.exe"
[ -f "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Vantrelo.lnk" ] ||
  fail "no Start-menu entry"
[ ! -e "$WINEPREFIX/drive_c/users/Public/Desktop/Vantrelo.lnk" ] ||
  fail "a desktop entry nobody asked for"
key='Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Vantrelo'
grep -A12 "^\[$key\]" "$WINEPREFIX/system.reg" >"$work/key"
grep -q '"DisplayName"="Vantrelo"' "$work/key" || fail "no installed-programs entry"
grep -q "\"DisplayVersion\"=\"$version\"" "$work/key" || fail "no version in the entry"
grep -q '"UninstallString"=.*uninstall.exe' "$work/key" || fail "no uninstaller in the entry"

printf '#!/usr/bin/env bash\nexec bash "%s" "%s" "%s" "$@"\n' "$wine_run" "$WINEPREFIX" \
  "$installed/vantun.exe" >"$work/installed-vantun.sh"
chmod +x "$work/installed-vantun.sh"
bash "$check_test" "$work/installed-vantun.sh" "$testdata" >"$work/check.log" 2>&1 ||
  fail "the installed vantun.exe check: $(tail -n 5 "$work/check.log")"

# 4. The silent uninstall: nothing left. The web view data folders that ended runs left go too,
# by the program's own rules: a link in one (Wine shows a Unix link as one) is not followed.
data="$WINEPREFIX/drive_c/ProgramData"
mkdir -p "$data/Vantrelo.WebView2.4294967292.1/EBWebView" "$WINEPREFIX/drive_c/victim"
echo keep >"$WINEPREFIX/drive_c/victim/keep.txt"
echo '{}' >"$data/Vantrelo.WebView2.4294967292.1/EBWebView/Local State"
ln -s ../../../victim "$data/Vantrelo.WebView2.4294967292.1/EBWebView/planted"
wine "$installed/uninstall.exe" /S >"$work/uninstall.log" 2>&1 || fail "the uninstaller failed"
wineserver -w
[ -f "$WINEPREFIX/drive_c/victim/keep.txt" ] || fail "the uninstaller deleted through a link"
[ ! -e "$data/Vantrelo.WebView2.4294967292.1/EBWebView/Local State" ] ||
  fail "the uninstaller left the web view data folder's files"
[ ! -e "$installed" ] || fail "left after the uninstall: $(cd "$installed" && find . | head)"
[ ! -e "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Vantrelo.lnk" ] ||
  fail "the Start-menu entry is left"
grep -q "^\[$key\]" "$WINEPREFIX/system.reg" && fail "the installed-programs entry is left"

((failures == 0)) || exit 1
echo "ok: package checks, signatures, silent install (only under Program Files, over an earlier"
echo "    version), installed vantun check, silent uninstall (data folders removed, links not followed)"

#!/usr/bin/env bash
# Makes the Windows package: a folder, a zip of it and an installer (vantrelo-<version>-setup.exe)
# with the programs, the README for Windows users, the licence notices of everything linked or
# compiled into them, and the two libraries that are not ours when the operator gives them.
# Usage: package.sh OPTIONS -- PROGRAM.exe...
#   --out DIR --version V --strip STRIP --objdump OBJDUMP --openssl-licence FILE
#   --frontend DIR --cmake CMAKE [--makensis MAKENSIS]
#   [--wintun FILE [--wintun-sha256 HEX]] [--webview2-loader FILE [--webview2-loader-sha256 HEX]]
# Each library is checked: an x64 PE library exporting every function the programs call, and
# of the given SHA-256 when one is given. A package without one says so in its name and README.
# With VANTRELO_SIGN_PFX in the environment the programs, the uninstaller and the installer are
# signed (sign.sh says how).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
makensis=
wintun= wintun_sha256= loader= loader_sha256=
while [ $# -gt 0 ]; do
  case $1 in
    --out) out=$2 ;;
    --version) version=$2 ;;
    --strip) strip=$2 ;;
    --objdump) objdump=$2 ;;
    --openssl-licence) openssl_licence=$2 ;;
    --frontend) frontend=$2 ;;
    --cmake) cmake=$2 ;;
    --makensis) makensis=$2 ;;
    --wintun) wintun=$2 ;;
    --wintun-sha256) wintun_sha256=$2 ;;
    --webview2-loader) loader=$2 ;;
    --webview2-loader-sha256) loader_sha256=$2 ;;
    --) shift; break ;;
    *) echo "package.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done

# check_library FILE SHA256 FUNCTION...: an x64 PE DLL exporting each FUNCTION.
check_library() {
  local file=$1 sha=$2 name
  name=$(basename "$file")
  shift 2
  [ -f "$file" ] || { echo "package.sh: $file does not exist" >&2; exit 1; }
  local headers
  headers=$("$objdump" -p "$file" 2>/dev/null) ||
    { echo "package.sh: $file is not a PE file" >&2; exit 1; }
  grep -q 'file format pei-x86-64' <<<"$headers" ||
    { echo "package.sh: $file is not an x64 (amd64) file" >&2; exit 1; }
  grep -Eq '^Characteristics .*' <<<"$headers" && grep -q '^[[:space:]]*DLL$' <<<"$headers" ||
    { echo "package.sh: $file is not a library (DLL)" >&2; exit 1; }
  local function
  for function in "$@"; do
    grep -Eq "^[[:space:]]*\[[[:space:]]*[0-9]+\] $function\$" <<<"$headers" ||
      { echo "package.sh: $file does not export $function" >&2; exit 1; }
  done
  if [ -n "$sha" ]; then
    local actual
    actual=$(sha256sum "$file" | cut -d' ' -f1)
    [ "${actual,,}" = "${sha,,}" ] ||
      { echo "package.sh: $file has SHA-256 $actual, not the given $sha" >&2; exit 1; }
  fi
  echo "package: $name checked ($(sha256sum "$file" | cut -d' ' -f1))"
}

name="vantrelo-$version-windows-x86_64"
missing=()
if [ -n "$wintun" ]; then
  check_library "$wintun" "$wintun_sha256" WintunCreateAdapter WintunOpenAdapter \
    WintunCloseAdapter WintunGetAdapterLUID WintunGetRunningDriverVersion WintunStartSession \
    WintunEndSession WintunGetReadWaitEvent WintunReceivePacket WintunReleaseReceivePacket \
    WintunAllocateSendPacket WintunSendPacket
else
  missing+=(wintun)
fi
if [ -n "$loader" ]; then
  check_library "$loader" "$loader_sha256" CreateCoreWebView2EnvironmentWithOptions \
    GetAvailableCoreWebView2BrowserVersionString
else
  missing+=(webview2loader)
fi
suffix=
if ((${#missing[@]})); then
  suffix="-without-$(IFS=-; echo "${missing[*]}")"
fi

folder="$out/$name$suffix"
rm -rf "$out"
mkdir -p "$folder/licences"
for program in "$@"; do
  "$strip" -o "$folder/$(basename "$program")" "$program"
done
[ -z "$wintun" ] || cp "$wintun" "$folder/wintun.dll"
[ -z "$loader" ] || cp "$loader" "$folder/WebView2Loader.dll"
{
  if ((${#missing[@]})); then
    echo "THIS PACKAGE IS INCOMPLETE: it was built without"
    [ -n "$wintun" ] || echo "  wintun.dll (see \"What to put beside it\" below)"
    [ -n "$loader" ] || echo "  WebView2Loader.dll (see \"What to put beside it\" below)"
    echo
  fi
  cat "$here/README-windows.txt"
} | sed 's/$/\r/' >"$folder/README.txt"

# Debian's copyright files of the packages whose code is in the programs.
notice() { cp "$2" "$folder/licences/$1.txt"; }
notice openssl "$openssl_licence"
notice nlohmann-json /usr/share/doc/nlohmann-json3-dev/copyright
notice asio /usr/share/doc/libasio-dev/copyright
notice gcc-runtime-libstdc++ /usr/share/doc/gcc-mingw-w64-base/copyright
notice mingw-w64-runtime-winpthreads /usr/share/doc/mingw-w64-common/copyright
if [ -f "$folder/vantrelo.exe" ]; then
  # The page compiled into the program, with the npm packages it bundles.
  bash "$here/../linux/make-copyright.sh" "$frontend" "$folder/licences/page.txt"
fi
for file in "$folder"/licences/*.txt; do sed -i 's/\r*$/\r/' "$file"; done

signing=
if [ -n "${VANTRELO_SIGN_PFX-}" ]; then
  signing=yes
  for program in "$folder"/*.exe; do bash "$here/sign.sh" "$program"; done
fi

(cd "$out" && "$cmake" -E tar cf "$name$suffix.zip" --format=zip "$name$suffix")
echo "windows package: $out/$name$suffix.zip"

if [ -z "$makensis" ]; then
  echo "windows package: no makensis (Debian's nsis): no installer"
  exit 0
fi
# The uninstaller removes what the installer put, file by file, then the folders deepest first.
list="$out/uninstall-files.nsh"
(
  cd "$folder"
  find . -type f | sort | sed 's|^\./||; s|/|\\|g; s|.*|  Delete "$INSTDIR\\&"|'
  find . -mindepth 1 -type d | sort -r | sed 's|^\./||; s|/|\\|g; s|.*|  RMDir "$INSTDIR\\&"|'
) >"$list"
setup="$out/vantrelo-$version$suffix-setup.exe"
defines=(-DVERSION="$version" -DSOURCE="$folder" -DOUTFILE="$setup" -DUNINSTALL_LIST="$list")
[ -z "$signing" ] || defines+=(-DSIGN="$here/sign.sh")
"$makensis" -V2 "${defines[@]}" "$here/installer.nsi"
echo "windows installer: $setup"

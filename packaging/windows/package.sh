#!/usr/bin/env bash
# Makes the Windows package: a folder and a zip of it with the programs, the README for Windows
# users and the licence notices of everything linked or compiled into them.
# Usage: package.sh OUT_DIR NAME STRIP OPENSSL_LICENCE FRONTEND_DIR CMAKE -- PROGRAM.exe...
set -euo pipefail
out=$1 name=$2 strip=$3 openssl_licence=$4 frontend=$5 cmake=$6
shift 6
[ "$1" = "--" ] && shift
here=$(cd "$(dirname "$0")" && pwd)

folder="$out/$name"
rm -rf "$folder" "$out/$name.zip"
mkdir -p "$folder/licences"
for program in "$@"; do
  "$strip" -o "$folder/$(basename "$program")" "$program"
done
sed 's/$/\r/' "$here/README-windows.txt" >"$folder/README.txt"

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

(cd "$out" && "$cmake" -E tar cf "$name.zip" --format=zip "$name")
echo "windows package: $out/$name.zip"
ls -l "$folder"

#!/usr/bin/env bash
# Makes delay-import libraries for system DLLs that are not among Windows' known DLLs:
#   delay-imports.sh <out dir> <mingw-w64 lib dir> <cross prefix> <dll name>...
# Each lib<name>.a in <out dir> names every function of mingw-w64's own import library for that
# DLL, but binds it at its first call instead of at load. The elevated program sets its library
# search to System32 first thing (platform/library_search_windows.cc); an ordinary import would
# be loaded before that, by the search order that starts in the program's own folder.
set -euo pipefail
out=$1
lib=$2
cross=$3
shift 3
mkdir -p "$out"
for dll in "$@"; do
  def="$out/$dll.def"
  {
    echo "LIBRARY $dll.dll"
    echo "EXPORTS"
    "${cross}nm" -g --defined-only "$lib/lib$dll.a" | sed -n 's/^[0-9a-f]* I __imp_//p' | sort -u
  } >"$def"
  "${cross}dlltool" --input-def "$def" --dllname "$dll.dll" --output-delaylib "$out/lib$dll.a"
done

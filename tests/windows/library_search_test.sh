#!/usr/bin/env bash
# library_search_test.sh <emulator...> <objdump> <probe.exe> <planted.dll> -- <program.exe>...
# A library of a system name planted beside the elevated program is never loaded:
# 1. the programs import at load time only Windows' known DLLs (which always come from
#    System32), so nothing is searched for before the program restricts its search;
# 2. after the restriction, the delay-loaded libraries come from System32 although a planted copy
#    of each lies beside the program, with Wine told to prefer such a copy as Windows does
#    ("n,b"); the same search unrestricted takes the planted ones, so the planting is real.
set -euo pipefail
emulator=("$1" "$2" "$3")  # bash wine-run.sh PREFIX
objdump=$4 probe=$5 planted=$6
shift 7  # and the "--"
prefix=${emulator[2]}
libraries=(winhttp wintrust dwmapi wtsapi32 iphlpapi mswsock crypt32 bcrypt)
# Windows' known DLLs (HKLM\System\CurrentControlSet\Control\Session Manager\KnownDLLs) and the
# libraries that every process has (ntdll, kernelbase), lower case.
known=" advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll gdi32.dll gdiplus.dll
 imagehlp.dll imm32.dll kernel32.dll kernelbase.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll
 ntdll.dll ole32.dll oleaut32.dll psapi.dll rpcrt4.dll sechost.dll setupapi.dll shcore.dll
 shell32.dll shlwapi.dll user32.dll wldap32.dll ws2_32.dll "
failed=0

for program in "$@"; do
  while read -r dll; do
    if [[ "$known" != *" $dll "* ]]; then
      echo "FAIL: $(basename "$program") imports $dll at load time (not a known DLL)"
      failed=1
    fi
  done < <("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
  echo "checked: $(basename "$program")'s load-time imports"
done

"${emulator[@]}" "$probe" --unrestricted >/dev/null 2>&1 || true  # makes the prefix on first use
work=$prefix/drive_c/planted-test-$$
mkdir -p "$work"
trap 'rm -rf "$work"; rm -f "$prefix"/drive_c/planted-*.dll' EXIT
cp "$probe" "$work/probe.exe"
overrides="mscoree,mshtml="
for library in "${libraries[@]}"; do
  cp "$planted" "$work/$library.dll"
  overrides+=";$library=n,b"
done
markers() { ls "$prefix"/drive_c/planted-*.dll 2>/dev/null | xargs -r -n1 basename; }

rm -f "$prefix"/drive_c/planted-*.dll
VANTRELO_WINE_DLL_OVERRIDES=$overrides "${emulator[@]}" "C:\\planted-test-$$\\probe.exe" \
  --unrestricted >/dev/null
loaded=$(markers | wc -l)
[ "$loaded" = "${#libraries[@]}" ] ||
  { echo "the planted libraries were not taken by the unrestricted search ($loaded)"; exit 1; }
echo "ok: unrestricted, the planted libraries load"

rm -f "$prefix"/drive_c/planted-*.dll
output=$(VANTRELO_WINE_DLL_OVERRIDES=$overrides "${emulator[@]}" "C:\\planted-test-$$\\probe.exe")
[ "$output" = called ] || { echo "FAIL: the probe did not call every library: $output"; failed=1; }
if [ -n "$(markers)" ]; then
  echo "FAIL: planted libraries loaded after the restriction: $(markers | tr '\n' ' ')"
  failed=1
else
  echo "ok: restricted, every library came from System32"
fi
exit "$failed"

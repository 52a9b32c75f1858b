#!/usr/bin/env bash
# tree_removal_test.sh <emulator...> <tree_removal_probe.exe>
# The elevated program's removals never follow a link: anyone may lay out a folder under
# ProgramData named like the web view's data folder of an ended run, holding a link to a folder
# of their choice, and the signed-in user may put one into the folder of the running program.
# The links are Unix symbolic links in the Wine prefix, which Wine reports as reparse points
# (it has no junctions); the victim's file must survive every removal, and the rest must go.
set -euo pipefail
args=("$@")
n=${#args[@]}
probe=${args[n - 1]}
emulator=("${args[@]:0:n-1}")
prefix=${emulator[2]}  # "bash wine-run.sh PREFIX"
"${emulator[@]}" "$probe" usage >/dev/null 2>&1 || true  # makes the prefix on first use
drive=$prefix/drive_c
data=$drive/ProgramData
[ -d "$data" ] || { echo "no ProgramData in $prefix"; exit 1; }

tag=$$
victim=$drive/victim-$tag
failed=0
fresh_victim() {
  rm -rf "$victim"
  mkdir -p "$victim/inner"
  echo keep >"$victim/keep.txt"
  echo keep >"$victim/inner/keep.txt"
}
victim_intact() {  # <case>
  if [ -f "$victim/keep.txt" ] && [ -f "$victim/inner/keep.txt" ]; then
    echo "ok: $1: the linked folder is intact"
  else
    echo "FAIL: $1: the linked folder's files were deleted"
    failed=1
  fi
}
gone() {  # <case> <path>
  if [ -e "$2" ] && [ ! -L "$2" ]; then
    echo "FAIL: $1: $2 stayed"
    failed=1
  else
    echo "ok: $1: $2 removed"
  fi
}

# An ended run's folder (a process id no process has) holding a link among its own files.
fresh_victim
left=$data/Vantrelo.WebView2.4294967292.1
mkdir -p "$left/EBWebView/Default"
echo '{}' >"$left/EBWebView/Default/Preferences"
ln -s "../../victim-$tag" "$left/EBWebView/planted"
# A name of the same form that is itself a link.
bait=$data/Vantrelo.WebView2.4294967288.1
ln -sfn "../victim-$tag" "$bait"
"${emulator[@]}" "$probe" left
victim_intact "start, link inside a left folder"
gone "start, link inside a left folder" "$left/EBWebView/Default/Preferences"
[ -L "$bait" ] && echo "ok: start: the folder-shaped link was left alone" ||
  { echo "FAIL: start: the folder-shaped link was removed"; failed=1; }
rm -rf "$left" "$bait"

# The end of a run: the folder with nested folders, a read-only file and a planted link.
fresh_victim
run=$drive/run-$tag
mkdir -p "$run/a/b/c"
echo x >"$run/a/b/c/file"
echo x >"$run/a/readonly"
chmod a-w "$run/a/readonly"
ln -s "../../victim-$tag" "$run/a/planted"
output=$("${emulator[@]}" "$probe" tree "C:\\run-$tag" 2>&1)
echo "$output"
victim_intact "end of a run"
gone "end of a run" "$run/a/b/c/file"
gone "end of a run" "$run/a/readonly"
rm -rf "$run"

# The folder itself swapped for a link: refused.
fresh_victim
ln -sfn "victim-$tag" "$drive/swapped-$tag"
output=$("${emulator[@]}" "$probe" tree "C:\\swapped-$tag" 2>&1)
echo "$output"
grep -q "a link, not a folder" <<<"$output" || { echo "FAIL: the link was not refused"; failed=1; }
victim_intact "folder swapped for a link"
rm -f "$drive/swapped-$tag"

rm -rf "$victim"
exit "$failed"

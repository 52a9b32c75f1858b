#!/usr/bin/env bash
# Installs a built package into a throwaway root and checks it: every file in its place with its
# mode, the desktop entry valid, the control data sound, and the installed program starting
# under Xvfb in a network namespace against the development service: its window as the user who
# started it, its tunnel helper as root through pkexec.
#
#   bash tests/packaging/check-package.sh PACKAGE.deb DEV_BUILD_DIR
set -euo pipefail
deb=$(realpath "$1")
dev_build=$(realpath "$2")

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
# The installed program runs as an unprivileged user, who must reach it.
chmod 755 "$root"
dpkg-deb -x "$deb" "$root"

fail() { echo "check-package: $*" >&2; exit 1; }

# Each installed file, its mode and owner.
expected=(
  "usr/bin/vantrelo 755"
  "usr/bin/vantun 755"
  "usr/libexec/vantrelo/vantrelo-tunnel-helper 755"
  "usr/share/applications/vantrelo.desktop 644"
  "usr/share/man/man1/vantrelo.1.gz 644"
  "usr/share/man/man1/vantun.1.gz 644"
  "usr/share/doc/vantrelo/copyright 644"
  "usr/share/doc/vantrelo/changelog.gz 644"
)
for size in 16 32 48 64 128 256; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/vantrelo.png 644")
done
expected+=("usr/share/polkit-1/actions/org.vantrelo.tunnel-helper.policy 644")

for entry in "${expected[@]}"; do
  path=${entry% *}
  mode=${entry##* }
  [ -f "$root/$path" ] || fail "missing /$path"
  [ "$(stat -c %a "$root/$path")" = "$mode" ] || fail "/$path has mode $(stat -c %a "$root/$path"), not $mode"
done
# Nothing else, and everything owned by root.
listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($6, 3)}' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | cut -d' ' -f1 | sort)
[ "$listed" = "$wanted" ] || fail "unexpected file list:"$'\n'"$(diff <(echo "$wanted") <(echo "$listed"))"
dpkg-deb -c "$deb" | awk '$2 != "root/root" {bad = 1; print} END {exit bad}' ||
  fail "files not owned by root"

# The control data: computed dependencies, pkexec, the project's version.
depends=$(dpkg-deb -f "$deb" Depends)
for need in pkexec libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libc6; do
  grep -qE "(^|, )$need( |,|$)" <<<"$depends" || fail "Depends lacks $need: $depends"
done
version=$(sed -n 's/^project(vantrelo VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version is not $version"

desktop-file-validate "$root/usr/share/applications/vantrelo.desktop"
# The polkit action names the installed tunnel helper alone; the desktop entry starts the program
# itself, as the user.
helper=/usr/libexec/vantrelo/vantrelo-tunnel-helper
grep -q "<annotate key=\"org.freedesktop.policykit.exec.path\">$helper</annotate>" \
  "$root/usr/share/polkit-1/actions/org.vantrelo.tunnel-helper.policy" ||
  fail "the polkit action does not name $helper"
grep -qx 'Exec=vantrelo' "$root/usr/share/applications/vantrelo.desktop" ||
  fail "the desktop entry does not start the program itself"
man --warnings -l "$root/usr/share/man/man1/vantun.1.gz" >/dev/null 2>"$root/man.err" || true
[ ! -s "$root/man.err" ] || fail "vantun.1: $(cat "$root/man.err")"
"$root/usr/bin/vantun" check - </dev/null >/dev/null 2>&1 && fail "vantun check accepted nothing"

# The installed program, as the program tests run the build tree's.
VANTRELO_PROGRAM_UNDER_TEST="$root/usr/bin/vantrelo" \
  "$dev_build/tests/shell/program_test" --gtest_filter='Program.ShowsTheServiceServers*' \
  --gtest_brief=1
echo "check-package: ok"

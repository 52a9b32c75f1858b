#!/usr/bin/env bash
# Builds OpenSSL's libcrypto (and libssl) for the Windows build from Debian's source package:
#   build-openssl.sh <work dir> <cross prefix, e.g. x86_64-w64-mingw32->
# The first run fetches the source (apt-get source; install-deps adds the deb-src entry) and
# writes the version it got to <work dir>/version; later runs fetch exactly that version again
# if the source is gone. The result is installed under <work dir>/install and the script does
# nothing once it is there for the pinned version. The licence text is kept beside it for the
# package.
set -euo pipefail
work=$1
cross=$2
mkdir -p "$work"
cd "$work"
work=$(pwd)

if [ -f version ] && [ -f install/.done ] && [ "$(cat install/.done)" = "$(cat version)" ] &&
   [ -f install/LICENSE.txt ]; then
  exit 0
fi

if [ -f version ]; then
  want="openssl=$(cat version)"
else
  want=openssl
fi
if ! ls source/openssl_*.dsc >/dev/null 2>&1; then
  rm -rf source && mkdir source
  echo "openssl: fetching Debian's source package ($want)"
  (cd source && apt-get source --download-only -qq "$want")
fi
dsc=$(ls source/openssl_*.dsc | head -n 1)
version=$(sed -n 's/^Version: //p' "$dsc")
[ -f version ] || echo "$version" > version
if [ "$version" != "$(cat version)" ]; then
  echo "openssl: the fetched source is $version, the build is pinned to $(cat version)" >&2
  exit 1
fi

rm -rf tree install
dpkg-source --no-check -x "$dsc" tree >/dev/null
rm -f openssl_*.orig.tar.* # dpkg-source leaves a copy beside the tree
echo "openssl: building $version for $cross (a few minutes, once per build tree; log: $work/build.log)"
if ! (cd tree &&
      ./Configure mingw64 no-shared no-tests no-module --cross-compile-prefix="$cross" \
        --prefix="$work/install" --libdir=lib &&
      make -j"$(nproc)" build_libs &&
      make install_dev) >build.log 2>&1; then
  tail -n 30 build.log >&2
  exit 1
fi
cp tree/LICENSE.txt install/LICENSE.txt  # the notice that ships with the programs
rm -rf tree
echo "$version" > install/.done

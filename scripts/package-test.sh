#!/bin/sh
# Installs orvak's Debian packages for real, as a user on a clean machine
# would, and builds tests/consumer against them: find_package(orvak) with no
# prefix given (the static library, in a program and in a shared object) and
# pkg-config with no path given (the shared library, and the C API's from
# C), then runs the installed shell. Purges the packages again at the end, whatever happened. Needs root
# (or sudo) and a build in BUILD (default build/, as scripts/test.sh makes).
#   sh scripts/package-test.sh [BUILD]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
version=$(sed -n 's/^#define ORVAK_VERSION_STRING "\(.*\)"$/\1/p' "$root/include/orvak/version.h")
packages="liborvak$(echo "$version" | cut -d. -f1,2) liborvak-dev orvak"
work=$(mktemp -d)
installed() {  # the packages of orvak's that dpkg knows as installed
  for p in $packages orvak-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && echo "$p"
  done
  return 0
}
cleanup() {
  present=$(installed)
  # shellcheck disable=SC2086  # separate package names
  [ -z "$present" ] || $sudo apt-get purge -y $present > /dev/null
  rm -rf "$work"
}

if [ -n "$(installed)" ]; then
  echo "package-test: $(installed | tr '\n' ' ')is installed already; remove it first" >&2
  rm -rf "$work"; exit 1
fi
trap cleanup EXIT INT TERM
cmake --build "$build"
(cd "$build" && cpack -G DEB -B "$work/pkg" > "$work/cpack.log")
# apt reads the files as the _apt user: give it readable copies.
chmod 755 "$work" "$work/pkg"; chmod 644 "$work"/pkg/*.deb
debs=""
for p in $packages; do
  debs="$debs $(ls "$work/pkg/${p}_${version}"_*.deb)"
done
# shellcheck disable=SC2086  # separate file names
$sudo apt-get install -y $debs

cmake -S "$root/tests/consumer" -B "$work/b" -G Ninja > "$work/configure.log"
cmake --build "$work/b"
"$work/b/consumer" > "$work/b/consumer.out"; cat "$work/b/consumer.out"
"$work/b/consumer_loader" "$work/b/libconsumer_plugin.so" | cmp - "$work/b/consumer.out"
# shellcheck disable=SC2046  # pkg-config prints separate words
c++ -std=c++23 -O1 -o "$work/consumer-pc" "$root/tests/consumer/main.cc" \
  $(pkg-config --cflags --libs orvak)
ldd "$work/consumer-pc" | grep "liborvak"
"$work/consumer-pc" | cmp - "$work/b/consumer.out"
# SQLite's C API from C, through pkg-config: the shared liborvak_sqlite3.
# shellcheck disable=SC2046  # pkg-config prints separate words
cc -O1 -o "$work/capi-pc" "$root/tests/consumer/capi.c" $(pkg-config --cflags --libs orvak-sqlite3)
ldd "$work/capi-pc" | grep "liborvak_sqlite3"
test "$("$work/capi-pc")" = "3.53.2 capix"
orvak :memory: "SELECT 'shell', sqlite_version()"
echo "package-test: ok"

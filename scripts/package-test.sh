#!/bin/sh
# Installs orvak's Debian package for real, as a user on a clean machine
# would, and builds tests/consumer against it: find_package(orvak) with no
# prefix given and pkg-config with no path given, then runs the installed
# shell. Removes the package again at the end, whatever happened. Needs root
# (or sudo) and a build in BUILD (default build/, as scripts/test.sh makes).
#   sh scripts/package-test.sh [BUILD]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
work=$(mktemp -d)
cleanup() {
  if dpkg -s orvak-dev > /dev/null 2>&1; then
    $sudo apt-get remove -y orvak-dev > /dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

if dpkg -s orvak-dev > /dev/null 2>&1; then
  echo "package-test: orvak-dev is installed already; remove it first" >&2
  trap - EXIT INT TERM; rm -rf "$work"; exit 1
fi
cmake --build "$build"
(cd "$build" && cpack -G DEB -B "$work/pkg" > "$work/cpack.log")
deb=$(ls "$work"/pkg/orvak-dev_*.deb)
# apt reads the file as the _apt user: give it a readable copy.
chmod 755 "$work" "$work/pkg"; chmod 644 "$deb"
$sudo apt-get install -y "$deb"

cmake -S "$root/tests/consumer" -B "$work/b" -G Ninja > "$work/configure.log"
cmake --build "$work/b"
"$work/b/consumer" > "$work/b/consumer.out"; cat "$work/b/consumer.out"
# shellcheck disable=SC2046  # pkg-config prints separate words
c++ -std=c++23 -O1 -o "$work/consumer-pc" "$root/tests/consumer/main.cc" \
  $(pkg-config --cflags --libs orvak)
"$work/consumer-pc" | cmp - "$work/b/consumer.out"
orvak :memory: "SELECT 'shell', sqlite_version()"
echo "package-test: ok"

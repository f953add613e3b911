#!/bin/sh
# Installs the Debian 12 packages that building and testing orvak need, and
# nothing when they are already there. Runs as root, or through sudo.
#   setup-debian.sh [PACKAGE...]   also the packages named, for a script that needs more
set -eu

packages="cmake ninja-build g++ git ca-certificates
  clang-16 lld-16 wasi-libc libclang-rt-16-dev-wasm32 wabt
  libgtest-dev libgmock-dev libssl-dev sqlite3 libedit-dev
  libsqlcipher-dev clang-format-14
  pkg-config libsqlitecpp-dev libsoci-dev libboost-dev libdqlite-dev $*"

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $p"
done
# npm may come with a Node.js that was not installed from Debian.
command -v npm >/dev/null 2>&1 || missing="$missing npm"
[ -z "$missing" ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "orvak: installing$missing" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null

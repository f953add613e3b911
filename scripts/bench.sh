#!/bin/sh
# Builds orvakvfs-bench and runs it. Installs what is missing first.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
sh "$root/scripts/setup-debian.sh"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" --target orvakvfs-bench
"$root/build/orvakvfs-bench"

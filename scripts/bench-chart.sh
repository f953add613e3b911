#!/bin/sh
# Runs the block-VFS comparison (bench/vfs_bench.cc) and draws its table as a
# PNG bar chart with gnuplot, which this script installs from Debian's
# packages when it is missing (as root, or through sudo).
#
#   scripts/bench-chart.sh BUILD_DIR [OUT.png] [vfs_bench options...]
set -eu

build=${1:?usage: bench-chart.sh BUILD_DIR [OUT.png] [vfs_bench options...]}
out=${2:-vfs_bench.png}
[ $# -ge 2 ] && shift 2 || shift 1

if ! command -v gnuplot >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "bench-chart: installing gnuplot-nox" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    gnuplot-nox >/dev/null
fi

ninja -C "$build" vfs_bench >/dev/null
exec "$build/bench/vfs_bench" --png="$out" "$@"

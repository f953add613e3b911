#!/bin/sh
# Differential runs against native SQLite for as many seeds as asked.
#   scripts/differential.sh [seeds] [first seed]     (default 10000, from 1)
# Builds in build/ like scripts/test.sh, then runs tests/differential_test.cc
# over the seeds; a mismatch prints the seed, the script that built the
# database and the statement.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
sh "$root/scripts/setup-debian.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DORVAK_WERROR=ON >/dev/null
cmake --build "$root/build" --target tests_differential_test
ORVAK_DIFF_SEEDS=${1:-10000} ORVAK_DIFF_FIRST_SEED=${2:-1} \
  exec "$root/build/tests/tests_differential_test"

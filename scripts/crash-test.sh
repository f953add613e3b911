#!/bin/sh
# Kills a writer process with SIGKILL in the middle of its transactions many
# times over (KILLS per journal mode, on plain and on sealed files, default
# 2000); the transactions insert, rewrite and delete rows, so freed pages are
# reused. Checks after each kill that the database is intact and holds
# exactly what the committed transactions left.
#   scripts/crash-test.sh [build-dir]
set -eu
build=${1:-build}
kills=${KILLS:-2000}
exec env ORVAK_CRASH_KILLS="$kills" "$build/tests/tests_crash_test"

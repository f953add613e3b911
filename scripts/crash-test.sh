#!/bin/sh
# Kills writer processes with SIGKILL in the middle of their transactions
# many times over (KILLS per configuration, default 2000) and checks after
# each kill that the database is intact and holds exactly what the committed
# transactions left:
#   tests_crash_test        one writer at a time, in each journal mode, on
#                           plain and sealed files; its transactions insert,
#                           rewrite and delete rows, so freed pages are reused
#   tests_shared_kill_test  writers killed while the test process keeps the
#                           database open and reads it all along, in every
#                           configuration (VFS, journal mode, page size,
#                           synchronous), JOBS at a time (default: the cores)
# Each configuration's output goes to a log in a fresh folder, named at the
# end.
#   scripts/crash-test.sh [build-dir]
set -eu
build=${1:-build}
kills=${KILLS:-2000}
jobs=${JOBS:-$(nproc)}
logs=$(mktemp -d "${TMPDIR:-/tmp}/orvak-crash-test.XXXXXX")
failed=0
ORVAK_CRASH_KILLS="$kills" "$build/tests/tests_crash_test" >"$logs/crash_test.log" 2>&1 || failed=1
[ "$failed" = 0 ] && echo "ok      tests_crash_test" || echo "FAILED  tests_crash_test"
bin="$build/tests/tests_shared_kill_test"
"$bin" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' |
  ORVAK_SHARED_KILLS="$kills" xargs -P "$jobs" -I{} sh -c '
    log="$2/$(echo "$1" | tr / _).log"
    if ! "$0" --gtest_filter="$1" >"$log" 2>&1; then
      echo "FAILED  $1"
    elif grep -q "^\[  SKIPPED \]" "$log"; then
      echo "skipped $1"
    else
      echo "ok      $1"
    fi' "$bin" {} "$logs" | tee "$logs/summary"
grep -q '^FAILED' "$logs/summary" && failed=1
echo "logs: $logs"
exit "$failed"

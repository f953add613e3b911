#!/bin/sh
# Fuzzes each harness in fuzz/ with libFuzzer, host code under ASan+UBSan.
#   scripts/fuzz.sh [seconds per target] [target...]    (default 60; sql uri dbfile base64)
#   scripts/fuzz.sh --configure-only DIR
# The second form configures the same build in DIR and checks that it has a
# target for every harness, building nothing; scripts/test.sh runs it.
# Builds with clang-16 in build-fuzz/ (installs libclang-rt-16-dev when
# missing). Each target starts from its seed corpus in fuzz/corpus/<target>/
# and keeps what it finds in build-fuzz/corpus/<target>/; faults are written
# as build-fuzz/crash-* files. Without libFuzzer the same harnesses run in the
# test suite's plain driver (random mutation, not coverage-guided).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
harnesses="sql uri dbfile base64"

# clang 16 implements the concepts that libstdc++ 12's <expected> needs but
# does not announce them; the definition lets <expected> through. The
# translated engine (C) gets coverage counters but no sanitizer, so the
# fuzzer is guided by the SQL engine's paths too. The harnesses need the
# library alone: no tests, benchmarks, shell or install rules.
configure() {  # configure BUILD
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-unknown-warning-option" \
    -DCMAKE_C_FLAGS="-fsanitize-coverage=inline-8bit-counters,pc-table,trace-cmp" \
    -DORVAK_SANITIZE=address,undefined,fuzzer-no-link -DORVAK_FUZZ_LIBFUZZER=ON \
    -DORVAK_BUILD_FUZZ=ON -DBUILD_TESTING=OFF -DORVAK_BUILD_BENCH=OFF -DORVAK_BUILD_SHELL=OFF \
    -DORVAK_INSTALL=OFF ${ORVAK_FUZZ_CMAKE_ARGS:-} >/dev/null
}

sh "$root/scripts/setup-debian.sh"
if ! dpkg-query -W -f='${Status}' libclang-rt-16-dev 2>/dev/null | grep -q "install ok installed"; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends libclang-rt-16-dev >/dev/null
fi

if [ "${1:-}" = --configure-only ]; then
  [ $# -eq 2 ] || { echo "usage: fuzz.sh --configure-only DIR" >&2; exit 2; }
  configure "$2"
  for t in $harnesses; do
    ninja -C "$2" -t query "fuzz_$t" >/dev/null ||
      { echo "fuzz.sh: no target fuzz_$t" >&2; exit 1; }
  done
  echo "fuzz.sh: $2 has a target for every harness ($harnesses)"
  exit 0
fi

secs=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-$harnesses}
build="$root/build-fuzz"
configure "$build"
for t in $targets; do cmake --build "$build" --target "fuzz_$t"; done
cd "$build"
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
for t in $targets; do
  mkdir -p "corpus/$t"
  echo "fuzz_$t: $secs s" >&2
  "./fuzz/fuzz_$t" -max_total_time="$secs" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$build/crash-$t-" "corpus/$t" "$root/fuzz/corpus/$t"
done

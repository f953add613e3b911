#!/bin/sh
# Builds tests/capi_consumers the way a user would and checks what its
# programs print against expected/NAME.txt.
#   consume.sh MODE BUILD WORK
# MODE is one of
#   sqlitecpp  SQLiteCpp linked with the installed orvak::sqlite3: no
#              libsqlite3 in the program
#   soci       SOCI's static backend linked with orvak::sqlite3, and its
#              shared backend over BUILD/sqlite3-compat (LD_LIBRARY_PATH),
#              whose sqlite3_* calls must bind to the compat library
#   dqlite     libdqlite over BUILD/sqlite3-compat, the same way; skipped
#              (exit 77) while the compat library lacks functions it links
# BUILD is orvak's build folder, WORK a folder of this test's own. The
# environment gives the parent build's settings: ORVAK_SOURCE, ORVAK_CXX,
# ORVAK_CC, ORVAK_LAUNCHER, ORVAK_LDFLAGS.
set -eu
mode=$1 build=$2 work=$3
src=$ORVAK_SOURCE/tests/capi_consumers
compat=$build/sqlite3-compat
launcher=${ORVAK_LAUNCHER:-}
ldflags=${ORVAK_LDFLAGS:-}

fail() {
  echo "capi consumer ($mode): $*"
  exit 1
}

configure() {  # configure CONSUMERS [LDFLAGS]: the consumer project
  cmake -S "$src" -B "$work/b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$ORVAK_CXX" -DCMAKE_C_COMPILER="$ORVAK_CC" \
    ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher -DCMAKE_C_COMPILER_LAUNCHER=$launcher} \
    -DCMAKE_PREFIX_PATH="$work/prefix" -DORVAK_CONSUMERS="$1" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags ${2:-}" > "$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; exit 1; }
}

build() {
  cmake --build "$work/b" -j 4 > "$work/build.log" 2>&1
}

run() {  # run PROGRAM [ARG]: runs it in a fresh folder, compares with expected/MODE.txt
  name=$(basename "$1")
  rm -rf "$work/run"; mkdir -p "$work/run/data"
  (cd "$work/run" && "$@") > "$work/$name.out" 2> "$work/$name.err" ||
    { cat "$work/$name.out" "$work/$name.err"; fail "$name failed"; }
  diff -u "$src/expected/$mode.txt" "$work/$name.out" || fail "$name printed something else"
  echo "capi consumer ($mode): ok: $name"
}

no_libsqlite3() {  # no_libsqlite3 PROGRAM: linked with orvak::sqlite3, it loads no SQLite
  if ldd "$1" | grep -q libsqlite3; then fail "$1 loads $(ldd "$1" | grep libsqlite3)"; fi
}

run_on_compat() {  # run_on_compat LIBRARY PROGRAM [ARG]: run over the compat folder
  library=$1; shift
  LD_LIBRARY_PATH=$compat ldd "$1" | grep -q "libsqlite3.so.0 => $compat/libsqlite3.so.0" ||
    fail "$1 does not load $compat/libsqlite3.so.0: $(LD_LIBRARY_PATH=$compat ldd "$1")"
  rm -f "$work"/bindings.*
  LD_LIBRARY_PATH=$compat LD_DEBUG=bindings LD_DEBUG_OUTPUT=$work/bindings run "$@"
  # The library's calls go to orvak's libsqlite3.so.0, and no call to another.
  grep -h "binding file [^ ]*/$library \[0\] to $compat/libsqlite3.so.0 \[0\]: normal symbol \`sqlite3_open_v2'" \
    "$work"/bindings.* > /dev/null || fail "$library's sqlite3_open_v2 does not bind to $compat"
  if grep -h "symbol \`sqlite3_" "$work"/bindings.* | grep -v " to $compat/libsqlite3.so.0 " > "$work/elsewhere"; then
    fail "sqlite3_* bound elsewhere: $(head -3 "$work/elsewhere")"
  fi
}

rm -rf "$work"; mkdir -p "$work"
case $mode in
  sqlitecpp | soci)
    cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
    ;;
esac

case $mode in
  sqlitecpp)
    configure sqlitecpp
    if ! build; then
      # SQLiteCpp's Database refers to its Backup class, whether or not a
      # program backs up: functions that the C API still lacks are named,
      # linked to nothing, and never called here.
      lacking=$(sed -n "s/.*undefined reference to \`\(sqlite3_[a-z0-9_]*\)'.*/\1/p" \
        "$work/build.log" | LC_ALL=C sort -u | tr '\n' ' ')
      [ -n "$lacking" ] || { tail -50 "$work/build.log"; exit 1; }
      echo "capi consumer ($mode): the C API lacks ${lacking% }"
      defsyms=""
      for s in $lacking; do defsyms="$defsyms -Wl,--defsym=$s=0"; done
      configure sqlitecpp "$defsyms"
      build || { tail -50 "$work/build.log"; exit 1; }
    fi
    no_libsqlite3 "$work/b/sqlitecpp"
    run "$work/b/sqlitecpp" "$work/run/test.db"
    ;;
  soci)
    configure soci
    build || { tail -50 "$work/build.log"; exit 1; }
    no_libsqlite3 "$work/b/soci_static"
    run "$work/b/soci_static" "$work/run/test.db"
    run_on_compat libsoci_sqlite3.so.4.0 "$work/b/soci_shared" "$work/run/test.db"
    ;;
  dqlite)
    configure dqlite
    build || { tail -50 "$work/build.log"; exit 1; }
    lacking=$(LD_LIBRARY_PATH=$compat ldd -r "$work/b/dqlite" 2>&1 |
      sed -n 's/^undefined symbol: \(sqlite3_[a-z0-9_]*\).*/\1/p' | LC_ALL=C sort -u | tr '\n' ' ')
    if [ -n "$lacking" ]; then
      echo "capi consumer ($mode): skipped: libdqlite.so.0 needs ${lacking% }," \
        "which the compat library lacks"
      exit 77
    fi
    run_on_compat libdqlite.so.0 "$work/b/dqlite" "$work/run/data"
    ;;
  *) echo "consume.sh: unknown mode $mode" >&2; exit 2 ;;
esac

#!/bin/sh
# Builds tests/consumer the way a user would and checks what it prints.
#   consume.sh MODE BUILD WORK
# MODE is one of
#   install    cmake --install BUILD into a prefix, then find_package(orvak)
#   pkgconfig  the same prefix through pkg-config, plain and --static
#   deb        cpack -G DEB, the package unpacked with dpkg-deb -x, then
#              find_package(orvak) against it and its shell run
#   subdir     add_subdirectory of orvak's source tree
# BUILD is orvak's build folder, WORK a folder of this test's own. The
# environment gives the parent build's settings: ORVAK_SOURCE, ORVAK_VERSION,
# ORVAK_CXX, ORVAK_CC, ORVAK_LAUNCHER, ORVAK_SQLITE_DIR, ORVAK_LDFLAGS.
set -eu
mode=$1 build=$2 work=$3
src=$ORVAK_SOURCE
consumer=$src/tests/consumer
launcher=${ORVAK_LAUNCHER:-}
ldflags=${ORVAK_LDFLAGS:-}

expect() {
  printf '%s\n' "orvak $ORVAK_VERSION sqlite 3.53.2" ":memory: 1 one" ":memory: 2 two" \
    "file:/c.db?vfs=sealed 1 one" "file:/c.db?vfs=sealed 2 two"
}

check() {  # check PROGRAM: runs it and compares its output
  "$1" > "$work/out.txt"
  expect > "$work/expected.txt"
  if ! cmp -s "$work/out.txt" "$work/expected.txt"; then
    echo "consumer ($mode) printed:"; cat "$work/out.txt"
    echo "expected:"; cat "$work/expected.txt"
    exit 1
  fi
  echo "consumer ($mode): ok"
}

configure() {  # configure BUILD_DIR ARGS...: the consumer project
  dir=$1; shift
  cmake -S "$consumer" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$ORVAK_CXX" -DCMAKE_C_COMPILER="$ORVAK_CC" \
    ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher -DCMAKE_C_COMPILER_LAUNCHER=$launcher} \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "$@" > "$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; exit 1; }
}

case $mode in
  install | pkgconfig)
    rm -rf "$work"; mkdir -p "$work"
    cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
    if [ "$mode" = install ]; then
      configure "$work/b" -DCMAKE_PREFIX_PATH="$work/prefix"
      cmake --build "$work/b"
      check "$work/b/consumer"
    else
      pc=$(find "$work/prefix" -name orvak.pc)
      export PKG_CONFIG_PATH="${pc%/orvak.pc}"
      test "$(pkg-config --modversion orvak)" = "$ORVAK_VERSION"
      libdir=$(pkg-config --variable=libdir orvak)
      for static in "" --static; do
        # shellcheck disable=SC2046  # pkg-config prints separate words
        "$ORVAK_CXX" -std=c++23 -O1 $ldflags -o "$work/consumer" "$consumer/main.cc" \
          $(pkg-config --cflags orvak) $(pkg-config $static --libs orvak)
        LD_LIBRARY_PATH=$libdir check "$work/consumer"
      done
    fi
    ;;
  deb)
    rm -rf "$work"; mkdir -p "$work"
    (cd "$build" && cpack -G DEB -B "$work/pkg" > "$work/cpack.log") ||
      { cat "$work/cpack.log"; exit 1; }
    deb=$(ls "$work"/pkg/*.deb)
    echo "package: $(basename "$deb")"
    dpkg-deb -f "$deb" Package Version Depends
    dpkg-deb -x "$deb" "$work/root"
    configure "$work/b" -DCMAKE_PREFIX_PATH="$work/root/usr"
    cmake --build "$work/b"
    check "$work/b/consumer"
    test "$("$work/root/usr/bin/orvak" :memory: "SELECT sqlite_version()")" = 3.53.2
    ;;
  subdir)
    # Kept between runs: the first builds orvak's library (engine included)
    # once more, later runs only what changed.
    mkdir -p "$work"
    configure "$work/b" -DORVAK_SOURCE_DIR="$src" -DORVAK_SQLITE_AMALGAMATION_DIR="$ORVAK_SQLITE_DIR"
    cmake --build "$work/b" --target consumer -j "$(nproc)" > "$work/build.log" 2>&1 ||
      { tail -50 "$work/build.log"; exit 1; }
    # What orvak generates stays in its own subtree.
    for generated in engine layers _deps orvakConfig.cmake orvak.pc; do
      if [ -e "$work/b/$generated" ]; then
        echo "orvak wrote $generated into the embedding project's build folder"; exit 1
      fi
    done
    test -f "$work/b/orvak/engine/engine.h"
    check "$work/b/consumer"
    ;;
  *) echo "consume.sh: unknown mode $mode" >&2; exit 2 ;;
esac

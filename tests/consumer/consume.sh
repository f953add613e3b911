#!/bin/sh
# Builds tests/consumer the way a user would and checks what it prints.
#   consume.sh MODE BUILD WORK
# MODE is one of
#   install    cmake --install BUILD into a prefix, then find_package(orvak):
#              the program, and the program as a shared object that a
#              loader opens (the installed static library in a shared object)
#   pkgconfig  the same prefix through pkg-config, plain and --static
#   deb        cpack -G DEB: the packages' names, fields and contents
#              (dpkg-deb -I, -c), then all of them unpacked with dpkg-deb -x,
#              find_package(orvak) and pkg-config against them, and the shell
#   embed      orvak embedded by FetchContent from its source tree, in a
#              project with no build type: the project's install leaves
#              orvak out unless ORVAK_INSTALL is on, and with it on, installs
#              a package that a second project finds and links
#   headers    one translation unit of every public header and of
#              headers.cc, compiled with strict warnings as errors
# BUILD is orvak's build folder, WORK a folder of this test's own. The
# environment gives the parent build's settings: ORVAK_SOURCE, ORVAK_VERSION,
# ORVAK_CXX, ORVAK_CC, ORVAK_LAUNCHER, ORVAK_SQLITE_DIR, ORVAK_LDFLAGS.
set -eu
mode=$1 build=$2 work=$3
src=$ORVAK_SOURCE
consumer=$src/tests/consumer
launcher=${ORVAK_LAUNCHER:-}
ldflags=${ORVAK_LDFLAGS:-}

fail() {
  echo "consumer ($mode): $*"
  exit 1
}

expect() {
  printf '%s\n' "orvak $ORVAK_VERSION sqlite 3.53.2" ":memory: 1 one" ":memory: 2 two" \
    "file:/c.db?vfs=sealed 1 one" "file:/c.db?vfs=sealed 2 two"
}

check() {  # check PROGRAM [ARG]: runs it and compares its output
  "$@" > "$work/out.txt"
  expect > "$work/expected.txt"
  if ! cmp -s "$work/out.txt" "$work/expected.txt"; then
    echo "consumer ($mode) printed:"; cat "$work/out.txt"
    echo "expected:"; cat "$work/expected.txt"
    exit 1
  fi
  echo "consumer ($mode): ok: $(basename "$1")"
}

check_built() {  # check_built BUILD_DIR: the program and the loaded shared object
  check "$1/consumer"
  check "$1/consumer_loader" "$1/libconsumer_plugin.so"
  check_capi "$1/consumer_capi"
}

check_capi() {  # check_capi PROGRAM: the C API's program (capi.c)
  out=$("$1") || fail "$1 failed"
  test "$out" = "3.53.2 capix" || fail "$1 printed '$out'"
  echo "consumer ($mode): ok: $(basename "$1")"
}

configure() {  # configure BUILD_DIR ARGS...: the consumer project
  dir=$1; shift
  cmake -S "$consumer" -B "$dir" -G Ninja \
    -DCMAKE_CXX_COMPILER="$ORVAK_CXX" -DCMAKE_C_COMPILER="$ORVAK_CC" \
    ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher -DCMAKE_C_COMPILER_LAUNCHER=$launcher} \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" "$@" \
    > "$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
}

build() {  # build BUILD_DIR: every target of the consumer project
  cmake --build "$1" -j "$(nproc)" > "$work/build.log" 2>&1 ||
    { tail -50 "$work/build.log"; exit 1; }
}

files() {  # files DIR: the files and links under DIR, relative, sorted
  (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
}

field() {  # field DEB NAME: a field of a package's control file
  dpkg-deb -f "$1" "$2"
}

case $mode in
  install | pkgconfig)
    rm -rf "$work"; mkdir -p "$work"
    cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
    if [ "$mode" = install ]; then
      configure "$work/b" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/prefix"
      build "$work/b"
      check_built "$work/b"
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
        # shellcheck disable=SC2046
        "$ORVAK_CC" -O1 $ldflags -o "$work/consumer_capi" "$consumer/capi.c" \
          $(pkg-config --cflags orvak-sqlite3) $(pkg-config $static --libs orvak-sqlite3)
        LD_LIBRARY_PATH=$libdir check_capi "$work/consumer_capi"
      done
    fi
    ;;
  deb)
    rm -rf "$work"; mkdir -p "$work"
    (cd "$build" && cpack -G DEB -B "$work/pkg" > "$work/cpack.log") ||
      { cat "$work/cpack.log"; exit 1; }
    soversion=$(echo "$ORVAK_VERSION" | cut -d. -f1,2)
    lib=liborvak$soversion
    arch=$(dpkg --print-architecture)
    (cd "$work/pkg" && find . -maxdepth 1 -name '*.deb' | sed 's|^\./||' | LC_ALL=C sort) \
      > "$work/debs.txt"
    printf '%s\n' "liborvak-dev_${ORVAK_VERSION}_$arch.deb" "${lib}_${ORVAK_VERSION}_$arch.deb" \
      "orvak_${ORVAK_VERSION}_$arch.deb" | LC_ALL=C sort > "$work/debs.expected"
    cmp -s "$work/debs.txt" "$work/debs.expected" ||
      fail "packages $(tr '\n' ' ' < "$work/debs.txt")," \
        "expected $(tr '\n' ' ' < "$work/debs.expected")"
    for pkg in $lib liborvak-dev orvak; do
      deb=$work/pkg/${pkg}_${ORVAK_VERSION}_$arch.deb
      dpkg-deb -I "$deb" > "$work/$pkg.info"
      dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||; s|/$||' > "$work/$pkg.contents"
      test "$(field "$deb" Package)" = "$pkg" || fail "$deb is package $(field "$deb" Package)"
      test "$(field "$deb" Version)" = "$ORVAK_VERSION" ||
        fail "$pkg has version $(field "$deb" Version)"
      maintainer=$(field "$deb" Maintainer)
      echo "$maintainer" | grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+\.[^<>@ ]+>$' ||
        fail "$pkg has the maintainer '$maintainer'"
      case $maintainer in
        *@localhost*) fail "$pkg has the placeholder maintainer '$maintainer'" ;;
      esac
      # The copyright file names orvak's licence and SQLite's dedication.
      grep -qx "usr/share/doc/$pkg/copyright" "$work/$pkg.contents" ||
        fail "$pkg has no copyright file"
      dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$pkg/copyright" \
        > "$work/$pkg.copyright"
      for text in "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
          "^Upstream-Name: orvak" "^License: none-stated" "^License: public-domain" \
          "The author disclaims copyright to this source code" "May you do good and not evil"; do
        grep -q "$text" "$work/$pkg.copyright" || fail "$pkg's copyright file lacks '$text'"
      done
      echo "package $pkg: $(field "$deb" Depends)"
    done
    has() { grep -qx "$2" "$work/$1.contents" || fail "$1 lacks $2"; }
    lacks() {
      ! grep -q "$2" "$work/$1.contents" || fail "$1 holds $(grep "$2" "$work/$1.contents")"
    }
    # The runtime package: the shared library under its SONAME, nothing to build with.
    has "$lib" "usr/lib/liborvak.so.$ORVAK_VERSION"
    has "$lib" "usr/lib/liborvak.so.$soversion"
    has "$lib" "usr/lib/liborvak_sqlite3.so.$soversion"
    for pattern in '\.a$' 'usr/include' 'usr/bin' 'liborvak\.so$'; do lacks "$lib" "$pattern"; done
    grep -q "shlibs" "$work/$lib.info" || fail "$lib has no shlibs file"
    field "$work/pkg/${lib}_${ORVAK_VERSION}_$arch.deb" Depends | grep -q "libssl3" ||
      fail "$lib does not depend on libssl3"
    # The development package: headers, both libraries' build-time files, no shell.
    has liborvak-dev "usr/include/orvak/orvak.h"
    has liborvak-dev "usr/lib/liborvak.a"
    has liborvak-dev "usr/lib/liborvak.so"
    has liborvak-dev "usr/lib/cmake/orvak/orvakConfig.cmake"
    has liborvak-dev "usr/lib/pkgconfig/orvak.pc"
    for f in include/orvak/sqlite3.h lib/liborvak_sqlite3.a lib/liborvak_sqlite3.so \
        lib/pkgconfig/orvak-sqlite3.pc; do
      has liborvak-dev "usr/$f"
    done
    lacks liborvak-dev 'usr/bin'; lacks liborvak-dev 'liborvak\.so\.'
    dev_depends=$(field "$work/pkg/liborvak-dev_${ORVAK_VERSION}_$arch.deb" Depends)
    for dep in "$lib (= $ORVAK_VERSION)" "libssl-dev"; do
      case $dev_depends in *"$dep"*) ;; *) fail "liborvak-dev does not depend on $dep" ;; esac
    done
    # The shell's package: the shell alone.
    has orvak "usr/bin/orvak"
    lacks orvak 'usr/lib'; lacks orvak 'usr/include'

    for pkg in $lib liborvak-dev orvak; do
      dpkg-deb -x "$work/pkg/${pkg}_${ORVAK_VERSION}_$arch.deb" "$work/root"
    done
    so=$work/root/usr/lib/liborvak.so.$ORVAK_VERSION
    soname=$(objdump -p "$so" | awk '$1 == "SONAME" {print $2}')
    test "$soname" = "liborvak.so.$soversion" || fail "the shared library's SONAME is $soname"
    configure "$work/b" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/root/usr"
    build "$work/b"
    check_built "$work/b"
    # pkg-config links the shared library, which the linker prefers.
    export PKG_CONFIG_PATH="$work/root/usr/lib/pkgconfig"
    # shellcheck disable=SC2046,SC2086  # pkg-config and ldflags hold separate words
    "$ORVAK_CXX" -std=c++23 -O1 $ldflags -o "$work/consumer-pc" "$consumer/main.cc" \
      $(pkg-config --cflags --libs orvak)
    LD_LIBRARY_PATH="$work/root/usr/lib" ldd "$work/consumer-pc" |
      grep -q "liborvak.so.$soversion => $work/root/usr/lib/" ||
      fail "the pkg-config build does not link liborvak.so.$soversion"
    LD_LIBRARY_PATH="$work/root/usr/lib" check "$work/consumer-pc"
    # shellcheck disable=SC2046
    "$ORVAK_CC" -O1 $ldflags -o "$work/capi-pc" "$consumer/capi.c" $(pkg-config --cflags --libs orvak-sqlite3)
    LD_LIBRARY_PATH="$work/root/usr/lib" ldd "$work/capi-pc" |
      grep -q "liborvak_sqlite3.so.$soversion => $work/root/usr/lib/" ||
      fail "the pkg-config build does not link liborvak_sqlite3.so.$soversion"
    LD_LIBRARY_PATH="$work/root/usr/lib" check_capi "$work/capi-pc"
    test "$("$work/root/usr/bin/orvak" :memory: "SELECT sqlite_version()")" = 3.53.2
    ;;
  embed)
    # Kept between runs: the first builds orvak's library (engine included)
    # once more, later runs only what changed. The shared object links
    # orvak's static library, which then is position independent.
    mkdir -p "$work"
    embed="-DORVAK_SOURCE_DIR=$src -DORVAK_SQLITE_AMALGAMATION_DIR=$ORVAK_SQLITE_DIR"
    embed="$embed -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_BUILD_TYPE="
    # shellcheck disable=SC2086  # separate arguments
    configure "$work/b" $embed -UORVAK_INSTALL
    build "$work/b"
    # What orvak generates stays in its own subtree.
    for generated in engine layers orvakConfig.cmake orvak.pc copyright; do
      [ ! -e "$work/b/$generated" ] ||
        fail "orvak wrote $generated into the embedding project's build folder"
    done
    for dep in "$work"/b/_deps/*; do
      case $(basename "$dep") in
        orvak-build | orvak-subbuild) ;;
        *) fail "orvak fetched $dep" ;;
      esac
    done
    test -f "$work/b/_deps/orvak-build/engine/engine.h"
    check_built "$work/b"

    # The project's install has the project's program alone.
    rm -rf "$work/plain"
    cmake --install "$work/b" --prefix "$work/plain" > "$work/install.log"
    test "$(files "$work/plain")" = bin/consumer ||
      fail "the project's install holds $(files "$work/plain" | tr '\n' ' ')"

    # Asked for, orvak installs the library, headers and package files.
    # shellcheck disable=SC2086
    configure "$work/b" $embed -DORVAK_INSTALL=ON
    build "$work/b"
    rm -rf "$work/prefix"
    cmake --install "$work/b" --prefix "$work/prefix" > "$work/install.log"
    for f in bin/consumer lib/liborvak.a include/orvak/orvak.h lib/cmake/orvak/orvakConfig.cmake \
        lib/pkgconfig/orvak.pc; do
      [ -e "$work/prefix/$f" ] || fail "the install with ORVAK_INSTALL=ON lacks $f"
    done
    [ ! -e "$work/prefix/bin/orvak" ] || fail "the install holds the shell, which was not built"
    rm -rf "$work/c"
    configure "$work/c" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/prefix"
    build "$work/c"
    check_built "$work/c"
    ;;
  headers)
    rm -rf "$work"; mkdir -p "$work"
    (cd "$src/include" && find orvak -name '*.h' | LC_ALL=C sort | sed 's/.*/#include "&"/'
     echo "#include \"$consumer/headers.cc\"") > "$work/headers.cc"
    warnings="-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Werror"
    # shellcheck disable=SC2086  # separate arguments
    "$ORVAK_CXX" -std=c++23 $warnings -I"$src/include" -c "$work/headers.cc" -o "$work/headers.o"
    echo "consumer ($mode): $ORVAK_CXX: ok"
    # clang 16 implements the concepts level that libstdc++ 12's <expected>
    # asks for without announcing it (as in scripts/fuzz.sh).
    if clang=$(command -v clang++-16); then
      # shellcheck disable=SC2086
      "$clang" -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined $warnings \
        -I"$src/include" -c "$work/headers.cc" -o "$work/headers-clang.o"
      echo "consumer ($mode): $clang: ok"
    fi
    ;;
  *) echo "consume.sh: unknown mode $mode" >&2; exit 2 ;;
esac

#!/bin/sh
# Builds orvak and runs every test. Installs what is missing first.
#   scripts/test.sh                      release build in build/
#   ORVAK_SANITIZE=address,undefined scripts/test.sh   host code under ASan+UBSan, in build-address-undefined/
#   ORVAK_SANITIZE=thread scripts/test.sh              under ThreadSanitizer
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
sh "$root/scripts/setup-debian.sh"
san=${ORVAK_SANITIZE:-}
# The folder is named without commas: the engine link passes it inside -Wl,@...
build="$root/build${san:+-$(echo "$san" | tr , -)}"
# The sources are formatted by clang-format 14, Debian 12's (.clang-format):
# a file that is not fails here, before anything is built.
(cd "$root" && find src cmd include tests bench fuzz examples cmake -type f \
   \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print0 |
   xargs -0 clang-format-14 --dry-run -Werror)
cmake -S "$root" -B "$build" -G Ninja -DORVAK_WERROR=ON -DORVAK_SANITIZE="$san" >/dev/null
cmake --build "$build"
# The README's fuzzing command configures a build of its own (clang, without
# the tests): it must have every harness, from a fresh build folder.
rm -rf "$build/fuzz-script"
sh "$root/scripts/fuzz.sh" --configure-only "$build/fuzz-script"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 900
# On x86-64 the engine runs in its segment form wherever the kernel allows it;
# the plain form is the fallback, tested here on every machine.
if [ "$(uname -m)" = x86_64 ]; then
  ORVAK_ENGINE_BASE=plain ctest --output-on-failure -j"$(nproc)" --timeout 900
fi

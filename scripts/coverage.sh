#!/bin/sh
# Line and branch coverage of orvak's host code under its own test suite.
#   scripts/coverage.sh            builds build-coverage/, runs every test in both engine
#                                  forms and prints coverage per folder of src/ and cmd/
#   scripts/coverage.sh report     prints the figures of the last run again
# Host code builds with gcov counters (-DORVAK_COVERAGE=ON); the translated
# engine and the engine's wasm glue are not host code and are not counted, nor
# are tests. Branches are counted twice: with the edges that only an
# exception takes, as gcov counts them, and without them. gcovr's per-file
# report, with the lines missed, is left in build-coverage/coverage.txt.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-coverage"
sh "$root/scripts/setup-debian.sh" gcovr

if [ "${1:-}" != report ]; then
  # No profile-guided engine: its training run would count as coverage.
  cmake -S "$root" -B "$build" -G Ninja -DORVAK_WERROR=ON -DORVAK_COVERAGE=ON \
    -DORVAK_ENGINE_PGO=OFF >/dev/null
  cmake --build "$build"
  # Empty count files that anyone may write (gcov fills an empty one as
  # new): tests that drop root's privileges in a child count too.
  find "$build" -name '*.gcda' -delete
  find "$build" -name '*.gcno' | while read -r gcno; do
    : > "${gcno%.gcno}.gcda"
    chmod 666 "${gcno%.gcno}.gcda"
  done
  cd "$build"
  # A failing test still leaves its counts; the figures are printed either way.
  status=0
  ctest --output-on-failure -j"$(nproc)" --timeout 900 || status=$?
  if [ "$(uname -m)" = x86_64 ]; then
    ORVAK_ENGINE_BASE=plain ctest --output-on-failure -j"$(nproc)" --timeout 900 || status=$?
  fi
fi

cd "$root"
find "$build" -name '*.gcda' -empty -delete  # code that no test ran
filters="--filter src/ --filter cmd/ --exclude .*_test\.cc$ --exclude src/engine/glue/"
# shellcheck disable=SC2086  # the filters are separate words
gcovr --root "$root" $filters --object-directory "$build" -j "$(nproc)" \
  --json "$build/coverage.json" --txt "$build/coverage.txt" "$build"
python3 - "$root" "$build/coverage.json" <<'EOF'
import collections, json, os, sys
root, report = sys.argv[1], sys.argv[2]
# A layer sees its headers through links in the build folder: each file is
# counted once, under its own place in the tree, its lines merged.
merged = collections.defaultdict(dict)  # file -> line number -> [count, branch counts]
for f in json.load(open(report))["files"]:
    path = os.path.relpath(os.path.realpath(os.path.join(root, f["file"])), root)
    for line in f["lines"]:
        if line["gcovr/noncode"] or line["gcovr/excluded"]:
            continue
        entry = merged[path].setdefault(line["line_number"], [0, {}])
        entry[0] += line["count"]
        for i, b in enumerate(line["branches"]):
            seen = entry[1].setdefault(i, [0, b["throw"]])
            seen[0] += b["count"]
# folder -> [lines, covered, branches, taken, branches less exception edges, taken]
folders = collections.defaultdict(lambda: [0] * 6)
for path, lines in merged.items():
    if not path.startswith(("src/", "cmd/")):
        continue
    for key in (os.path.dirname(path) + "/", "total"):
        t = folders[key]
        for count, branches in lines.values():
            t[0] += 1
            t[1] += count > 0
            for taken, throw in branches.values():
                t[2] += 1
                t[3] += taken > 0
                if not throw:
                    t[4] += 1
                    t[5] += taken > 0
pct = lambda a, b: f"{100.0 * a / b:5.1f}%" if b else "    -"
print(f"{'':<20} {'lines':>6} {'missed':>6}  {'branches':>8} {'missed':>6}"
      f"  {'less exception edges':>20}")
for key in sorted(folders, key=lambda k: (k == "total", k)):
    t = folders[key]
    print(f"{key:<20} {pct(t[1], t[0])} {t[0] - t[1]:>6}  {pct(t[3], t[2]):>8} {t[2] - t[3]:>6}"
          f"  {pct(t[5], t[4]):>13} {t[4] - t[5]:>6}")
EOF
exit "${status:-0}"

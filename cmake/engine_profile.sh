#!/bin/sh
# Makes the profile of the engine's profile-guided build (cmake/Engine.cmake):
#   engine_profile.sh training "forms" dir "inputs" unit...
# Runs the training program (built on the twin compiled with
# -fprofile-generate=dir/raw) once in each engine form (ORVAK_ENGINE_BASE),
# each run from empty counters into a folder of its own (GCOV_PREFIX): every
# run writes a profile of every unit, and one that ran in the other form
# would count a run of the unit's form that executed none of its code. Each
# unit's profile comes from the run of its form (engine_gs_* the segment
# form, the rest the plain form) and goes to dir/use, where orvak_engine's
# compile (-fprofile-use=dir/use, under the same dump name as the twin) looks
# for it. Fails unless every run wrote exactly one profile of each unit.
# dir/profile.txt lists the profiles' digests; it changes only when a profile
# does, and the engine's objects depend on it.
# The training program links the library's host code, so it is relinked
# after every host change; the profile is made again only when the engine's
# pieces, their memory accessors or the training program's source ("inputs")
# have changed, since a new profile recompiles the whole engine.
set -eu
training=$1 forms=$2 dir=$3 inputs=$4
shift 4
fail() { echo "engine_profile.sh: $*" >&2; exit 1; }
[ $# -gt 0 ] || fail "no units"
# shellcheck disable=SC2086
key=$(cat $inputs | cksum)
[ -f "$dir/profile.txt" ] && [ "$(cat "$dir/inputs.txt" 2>/dev/null)" = "$key" ] && exit 0
rm -f "$dir/inputs.txt"
rm -rf "$dir/runs" "$dir/scratch"
mkdir -p "$dir/use"
for form in $forms; do
  GCOV_PREFIX="$dir/runs/$form" ORVAK_ENGINE_BASE=$form "$training" "$dir/scratch" \
    > "$dir/training.log" 2>&1 ||
    fail "the training run failed in the $form form: $(tail -n 5 "$dir/training.log")"
done
tmp=$(mktemp -d "$dir/.use.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
: > "$tmp/names"
for unit in "$@"; do
  case $unit in engine_gs_*) form=segment ;; *) form=plain ;; esac
  run="$dir/runs/$form$dir/raw"
  [ -d "$run" ] || fail "the $form run wrote no profiles (none in $run)"
  from=$(find "$run" -name "$unit.c.gcda")
  [ -n "$from" ] || fail "no profile of $unit after the $form run (in $run)"
  [ "$(echo "$from" | wc -l)" -eq 1 ] || fail "more than one profile of $unit: $from"
  name=${from#"$run"}
  mkdir -p "$tmp/new${name%/*}"
  cp "$from" "$tmp/new$name"
  echo "$name" >> "$tmp/names"
done
for form in $forms; do
  found=$(find "$dir/runs/$form" -name '*.gcda' | wc -l)
  [ "$found" -eq $# ] ||
    fail "the $form run wrote $found profiles for $# units: the twin's objects do not match the pieces"
done
# Into dir/use: changed profiles only, and none of an earlier set of pieces.
find "$dir/use" -name '*.gcda' | while read -r f; do
  grep -q -x -F "${f#"$dir/use"}" "$tmp/names" || rm -f "$f"
done
while read -r name; do
  mkdir -p "$dir/use${name%/*}"
  cmp -s "$tmp/new$name" "$dir/use$name" || cp "$tmp/new$name" "$dir/use$name"
done < "$tmp/names"
while read -r name; do cksum < "$dir/use$name" | tr '\n' ' '; echo "$name"; done < "$tmp/names" \
  > "$tmp/profile.txt"
cmp -s "$tmp/profile.txt" "$dir/profile.txt" || mv "$tmp/profile.txt" "$dir/profile.txt"
echo "$key" > "$dir/inputs.txt"

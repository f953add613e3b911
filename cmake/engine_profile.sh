#!/bin/sh
# Makes the profile of the engine's profile-guided build (cmake/Engine.cmake):
#   engine_profile.sh training "forms" dir train_prefix use_prefix unit...
# Runs the training program (built on the twin compiled with
# -fprofile-generate=dir/raw) once in each engine form (ORVAK_ENGINE_BASE),
# from empty counters, and hands each unit's profile on to dir/use under the
# name GCC looks for when it compiles that unit for orvak_engine: both are
# the object's path with "/" written as "#", train_prefix for the twin and
# use_prefix for orvak_engine. Fails unless every unit has exactly one
# profile. dir/profile.txt lists the digests of the profiles; it changes only
# when a profile does, and the engine's objects depend on it.
set -eu
training=$1 forms=$2 dir=$3 train_prefix=$4 use_prefix=$5
shift 5
fail() { echo "engine_profile.sh: $*" >&2; exit 1; }
[ $# -gt 0 ] || fail "no units"
rm -rf "$dir/raw" "$dir/scratch"
mkdir -p "$dir/raw" "$dir/use"
for form in $forms; do
  ORVAK_ENGINE_BASE=$form "$training" "$dir/scratch" > "$dir/training.log" 2>&1 ||
    fail "the training run failed in the $form form: $(tail -n 5 "$dir/training.log")"
done
tmp=$(mktemp -d "$dir/.use.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
n=0
for unit in "$@"; do
  from="$dir/raw/$train_prefix$unit.c.gcda"
  [ -f "$from" ] || fail "no profile of $unit after training (looked for $from)"
  cp "$from" "$tmp/$use_prefix$unit.c.gcda"
  n=$((n + 1))
done
found=$(find "$dir/raw" -name '*.gcda' | wc -l)
[ "$found" -eq "$n" ] || fail "$found profiles for $n units: the twin's objects do not match the pieces"
for f in "$dir/use"/*.gcda; do
  [ -e "$f" ] && [ ! -e "$tmp/${f##*/}" ] && rm -f "$f"
done
for f in "$tmp"/*.gcda; do
  cmp -s "$f" "$dir/use/${f##*/}" || mv "$f" "$dir/use/${f##*/}"
done
(cd "$dir/use" && cksum -- *.gcda) > "$tmp/profile.txt"
cmp -s "$tmp/profile.txt" "$dir/profile.txt" || mv "$tmp/profile.txt" "$dir/profile.txt"

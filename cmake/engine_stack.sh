#!/bin/sh
# Adds the stack checks to the translated engine as engine_base.sh left it:
#   engine_stack.sh engine.based.c > engine.checked.c
# SQLite recurses in C wherever a statement nests (views, common table
# expressions, subqueries, functions that run SQL), so a deep enough statement
# would exhaust the engine's shadow stack or the thread's native one. A
# recursion of any depth must pass through a function that makes an indirect
# call or calls the host (which may call back in through any entry point), or
# through one on a cycle of direct calls; those functions open with
# ORVAK_STACK_CHECK (memory_access.h), which compares both stacks with their
# floors and leaves the rest to the host (stack_guard.cc). The other
# functions are left alone: a chain of them is acyclic, so its depth is
# bounded, and the floors leave room for the deepest.
#
# The cycles are found on the direct call graph with the functions above
# taken out: repeatedly dropping every function that calls none of the
# remaining ones, or that none of them calls, leaves each cycle and whatever
# lies on a path between two cycles, a superset that costs a few more checks.
# The result is checked: every indirect call must have been read, and the
# recursion of SQLite's select walker, of its expression code and of its
# virtual machine must be covered.
set -eu
in=$1
fail() { echo "engine_stack.sh: $*" >&2; exit 1; }
list=$(mktemp)
counts=$(mktemp)
out=$(mktemp)
trap 'rm -f "$list" "$counts" "$out"' EXIT

awk '
/^static [a-z0-9]+ w2c_[A-Za-z0-9_]*\(Z_engine_instance_t\*/ { name = $3; sub(/\(.*/, "", name); head = 1 }
head {
  if ($0 ~ /;[ \t]*$/) head = 0
  if ($0 ~ /\) \{$/) { head = 0; fn = name; defined[fn] = 1 }
  next
}
fn != "" && /^}$/ { fn = ""; next }
fn != "" {
  if (index($0, "Z_envZ_host_")) outward[fn] = 1
  line = $0
  while (sub(/CALL_INDIRECT\(instance->w2c_T0, /, "", line)) { outward[fn] = 1; sites++ }
  line = $0
  while (match(line, /w2c_[A-Za-z0-9_]+\(instance[,)]/)) {
    callee = substr(line, RSTART, RLENGTH); sub(/\(.*/, "", callee)
    if (!((fn, callee) in seen)) { seen[fn, callee] = 1; from[++n] = fn; to[n] = callee }
    line = substr(line, RSTART + RLENGTH)
  }
}
END {
  for (f in defined) alive[f] = !(f in outward)
  do {
    changed = 0
    for (f in defined) { outs[f] = 0; ins[f] = 0 }
    for (i = 1; i <= n; i++)
      if (alive[from[i]] && alive[to[i]]) { outs[from[i]]++; ins[to[i]]++ }
    for (f in defined)
      if (alive[f] && (outs[f] == 0 || ins[f] == 0)) { alive[f] = 0; changed = 1 }
  } while (changed)
  for (f in defined) if ((f in outward) || alive[f]) print f
  print sites + 0 > counts
}' counts="$counts" "$in" > "$list"

# Every indirect call must have been seen inside a function.
read sites < "$counts"
want_sites=$(grep -o 'CALL_INDIRECT(instance->w2c_T0, ' "$in" | wc -l)
[ "$sites" -eq "$want_sites" ] || fail "$want_sites indirect calls but $sites read"

for f in w2c_sqlite3WalkSelect w2c_sqlite3ExprCodeTarget w2c_sqlite3VdbeExec; do
  grep -qx "$f" "$list" || fail "$f is not checked"
done

# The check goes right after the line that engine_base.sh opens each
# function with, in the plain form's spelling; engine_segment.sh rewrites it
# with the rest of the body.
awk -v list="$list" '
BEGIN { while ((getline f < list) > 0) checked[f] = 1 }
/^static [a-z0-9]+ w2c_[A-Za-z0-9_]*\(Z_engine_instance_t\*/ { name = $3; sub(/\(.*/, "", name); head = 1 }
{ print }
head {
  if ($0 ~ /;[ \t]*$/) head = 0
  if ($0 ~ /\) \{$/) { head = 0; opening = (name in checked) }
  next
}
opening {
  if ($0 != "  ORVAK_MEMORY_BASE(instance);") { print "engine_stack.sh: " name " opens oddly" > "/dev/stderr"; exit 1 }
  print "  ORVAK_STACK_CHECK(instance->Z_envZ_memory, instance->w2c___stack_pointer);"
  opening = 0
}' "$in" > "$out"

want=$(wc -l < "$list")
got=$(grep -c '^  ORVAK_STACK_CHECK(' "$out" || true)
[ "$want" -eq "$got" ] || fail "$want functions to check but $got checks"
cat "$out"

#!/bin/sh
# Adds the stack checks to the translated engine as engine_base.sh left it:
#   engine_stack.sh engine.based.c > engine.checked.c
# SQLite recurses in C wherever a statement nests (views, common table
# expressions, subqueries, functions that run SQL), so a deep enough statement
# would exhaust the engine's shadow stack or the thread's native one. Every
# cycle of calls must pass through a function that opens with
# ORVAK_STACK_CHECK (memory_access.h), which compares both stacks with their
# floors and leaves the rest to the host (stack_guard.cc); a chain of
# unchecked functions is then acyclic, so its depth is bounded, and the floors
# leave room for the deepest. Checked are:
# - every function that calls the host, which may call back in through any
#   entry point (but for the string functions, which never do:
#   host_strings.cc);
# - every function of the table, the only targets of indirect calls, that
#   can reach an indirect call or the host through direct calls: a cycle
#   through an indirect call passes through its target, and one that cannot
#   reach back to any caller is on no cycle;
# - on the remaining graph of direct calls, a feedback set: in each strongly
#   connected component, repeatedly, a function that calls itself, else the
#   one with the most code per caller (large functions run long per call, so
#   a check costs them least; small ones with many callers are the hot ones),
#   until no cycle is left.
# The checks cost the hot paths little this way: the allocator, the page
# cache and the cell parsers are on no cycle of their own.
#
# The result is checked: every indirect call must have been read, the
# recursion of SQLite's select walker, of its expression code and of its
# virtual machine must have been seen, and the unchecked functions must form
# no cycle (found again by dropping every function that calls none of the
# remaining ones, or that none of them calls).
set -eu
in=$1
fail() { echo "engine_stack.sh: $*" >&2; exit 1; }
list=$(mktemp)
counts=$(mktemp)
cyclic=$(mktemp)
out=$(mktemp)
trap 'rm -f "$list" "$counts" "$cyclic" "$out"' EXIT

awk '
# Tarjan: the strongly connected components of the unchecked functions.
function strong(v,   k, w, n) {
  idx[v] = low[v] = ++counter
  stack[++top] = v
  onstack[v] = 1
  for (k = 1; k <= outs[v]; k++) {
    w = out[v, k]
    if (checked[w]) continue
    if (!(w in idx)) {
      strong(w)
      if (low[w] < low[v]) low[v] = low[w]
    } else if (onstack[w] && idx[w] < low[v]) {
      low[v] = idx[w]
    }
  }
  if (low[v] == idx[v]) {
    n = 0
    do {
      w = stack[top--]
      onstack[w] = 0
      comp[++n] = w
    } while (w != v)
    if (n > 1 || ((v, v) in seen)) pick(n)
  }
}
# Checks one function of a cyclic component: every one that calls itself,
# else the one with the most code per caller (by name on a tie, so that the
# choice is fixed).
function pick(n,   i, f, best, score, top_score, self) {
  self = 0
  for (i = 1; i <= n; i++) {
    if (first) cyclic[comp[i]] = 1
    if ((comp[i], comp[i]) in seen) { checked[comp[i]] = 1; self = 1 }
  }
  if (!self) {
    best = ""
    for (i = 1; i <= n; i++) {
      f = comp[i]
      score = size[f] / (1 + callers[f])
      if (best == "" || score > top_score || (score == top_score && f < best)) {
        best = f
        top_score = score
      }
    }
    checked[best] = 1
  }
  picked++
}
BEGIN {
  split("memcmp strcmp strncmp strlen memchr", names, " ")
  for (i in names) leaf["Z_envZ_host_" names[i]] = 1
}
/^  \{[0-9]+, \(wasm_rt_function_ptr_t\)&w2c_[A-Za-z0-9_]*, 0\},$/ {
  f = $2; sub(/^\(wasm_rt_function_ptr_t\)&/, "", f); sub(/,$/, "", f); table[f] = 1
  next
}
/^static [a-z0-9]+ w2c_[A-Za-z0-9_]*\(Z_engine_instance_t\*/ { name = $3; sub(/\(.*/, "", name); head = 1 }
head {
  if ($0 ~ /;[ \t]*$/) head = 0
  if ($0 ~ /\) \{$/) { head = 0; fn = name; defined[fn] = 1; order[++nfn] = fn }
  next
}
fn != "" && /^}$/ { fn = ""; next }
fn != "" {
  size[fn]++
  line = $0
  while (match(line, /Z_envZ_host_[a-z0-9_]+/)) {
    if (!(substr(line, RSTART, RLENGTH) in leaf)) host[fn] = 1
    line = substr(line, RSTART + RLENGTH)
  }
  line = $0
  while (sub(/ORVAK_CALL_INDIRECT\(/, "", line)) { indirect[fn] = 1; sites++ }
  line = $0
  while (match(line, /w2c_[A-Za-z0-9_]+\(instance[,)]/)) {
    callee = substr(line, RSTART, RLENGTH); sub(/\(.*/, "", callee)
    if (!((fn, callee) in seen)) { seen[fn, callee] = 1; from[++n] = fn; to[n] = callee }
    line = substr(line, RSTART + RLENGTH)
  }
}
END {
  for (i = 1; i <= n; i++) {
    if (!(to[i] in defined)) continue
    out[from[i], ++outs[from[i]]] = to[i]
    callers[to[i]]++
  }
  # What can reach the host or an indirect call through direct calls.
  for (f in defined) reach[f] = (f in host) || (f in indirect)
  do {
    changed = 0
    for (i = 1; i <= n; i++)
      if (reach[to[i]] && !reach[from[i]]) { reach[from[i]] = 1; changed = 1 }
  } while (changed)
  for (f in defined) checked[f] = (f in host) || ((f in table) && reach[f])
  first = 1
  do {
    picked = 0
    split("", idx); split("", low); split("", onstack)
    counter = top = 0
    for (i = 1; i <= nfn; i++) if (!checked[order[i]] && !(order[i] in idx)) strong(order[i])
    first = 0
  } while (picked)
  # No cycle may be left among the unchecked functions.
  for (f in defined) alive[f] = !checked[f]
  do {
    changed = 0
    for (f in defined) { o[f] = 0; c[f] = 0 }
    for (i = 1; i <= n; i++)
      if ((to[i] in defined) && alive[from[i]] && alive[to[i]]) { o[from[i]]++; c[to[i]]++ }
    for (f in defined)
      if (alive[f] && (o[f] == 0 || c[f] == 0)) { alive[f] = 0; changed = 1 }
  } while (changed)
  for (f in defined) if (alive[f]) { print "engine_stack.sh: " f " is on a cycle without a check" > "/dev/stderr"; exit 1 }
  for (i = 1; i <= nfn; i++) if (checked[order[i]]) print order[i]
  for (f in cyclic) print f > cyclicfile
  print sites + 0 > counts
}' counts="$counts" cyclicfile="$cyclic" "$in" > "$list"

# Every indirect call must have been seen inside a function.
read sites < "$counts"
want_sites=$(grep -o 'ORVAK_CALL_INDIRECT(' "$in" | wc -l)
[ "$sites" -eq "$want_sites" ] || fail "$want_sites indirect calls but $sites read"

for f in w2c_sqlite3WalkSelect w2c_sqlite3ExprCodeTarget w2c_sqlite3VdbeExec; do
  grep -qx "$f" "$cyclic" || fail "$f is on no cycle of direct calls"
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

#!/bin/sh
# Rewrites wasm2c's output to access engine memory through the accessors of
# src/engine/memory_access.h:
#   engine_base.sh engine.c engine_limits.h > engine.based.c
# Loads and stores take `mbase` instead of the memory object; every definition
# of a function taking the instance opens with ORVAK_MEMORY_BASE, every entry
# point (an export, and instantiation, which writes the data segments) with
# ORVAK_ENGINE_ENTRY; bulk memory sits between barriers, checked only where
# the reservation does not bound it (ORVAK_MEMORY_COPY below). The result is
# checked: no access may be left on the memory object and every entry point
# is marked.
# Every access must be a 32-bit value plus a constant offset; the largest
# offset goes to engine_limits.h, where it sizes each memory's reservation.
# The accessors take the value and the offset apart (memory_access.h says
# why).
# Indirect calls go through orvak_table, a constant copy of the function
# table (ORVAK_CALL_INDIRECT in memory_access.h): each entry's function and
# the id of its signature, the same for equal signatures. The table never
# changes (its size is fixed, only instantiation fills it, from the one
# element segment), so the copy and the instance's own table agree; checked:
# every use of the table is one of those, and every indirect call rewritten.
set -eu
in=$1
limits=$2
out=$(mktemp)
trap 'rm -f "$out" "$out.bulk" "$out.split" "$out.table" "$out.size"' EXIT
# Bulk memory: wasm2c's memory_copy and memory_fill check both ends of a
# span against the memory's size, but a span of up to ORVAK_ENGINE_MAX_OFFSET
# bytes from any 32-bit address lies inside the reservation (mem_unix.cc),
# whose pages past the size fault as any other access does, and a fault there
# is a trap (wasm_rt.cc): so only longer spans are checked, and the rest run
# on the base the accessors use (the GS base of the segment form), with no
# loads of the memory object.
cat > "$out.bulk" <<'BULK'
#include "engine_limits.h"
#ifdef ORVAK_ENGINE_ON_SEGMENT
#define ORVAK_BULK_BASE ((u8*)(uintptr_t)orvak_current_gs)
#else
#define ORVAK_BULK_BASE mbase
#endif
#define ORVAK_MEMORY_COPY(mem, d, s, n)                                  \
  do {                                                                   \
    if (__builtin_expect((n) > ORVAK_ENGINE_MAX_OFFSET, 0))              \
      memory_copy(mem, mem, d, s, n);                                    \
    else                                                                 \
      memmove(ORVAK_BULK_BASE + (d), ORVAK_BULK_BASE + (s), (n));        \
  } while (0)
#define ORVAK_MEMORY_FILL(mem, d, v, n)                     \
  do {                                                      \
    if (__builtin_expect((n) > ORVAK_ENGINE_MAX_OFFSET, 0)) \
      memory_fill(mem, d, v, n);                            \
    else                                                    \
      memset(ORVAK_BULK_BASE + (d), (int)(v), (n));         \
  } while (0)
BULK
sed -e '/^#include "engine.h"$/r '"$out.bulk" \
    -e 's|^#include "engine.h"$|#include "engine.h"\n#include "memory_access.h"|' \
    -e 's/\b\(i32\|i64\|f32\|f64\)_\(load\|store\)\([0-9a-z_]*\)(instance->Z_envZ_memory, /\1_\2\3_b(mbase, /g' \
    -e 's/^\( *\)memory_copy(\(instance->Z_envZ_memory\), \2, \(.*;\)$/\1{ ORVAK_BULK_BARRIER(); ORVAK_MEMORY_COPY(\2, \3 ORVAK_BULK_BARRIER(); }/' \
    -e 's/^\( *\)memory_fill(\(instance->Z_envZ_memory, .*;\)$/\1{ ORVAK_BULK_BARRIER(); ORVAK_MEMORY_FILL(\2 ORVAK_BULK_BARRIER(); }/' \
    -e 's/^\(  w2c___wasm_init_memory(instance);\)$/  ORVAK_ENGINE_ENTRY(instance);\n\1/' \
    "$in" |
awk '
/^\/\* export: / { export = 1 }
/^(static )?[a-z0-9]+ (w2c_|Z_engineZ_)[A-Za-z0-9_]*\(Z_engine_instance_t\* instance/ { pending = 1 }
{
  print
  if (pending && $0 ~ /;[ \t]*$/) { pending = 0; export = 0 }
  if (pending && $0 ~ /\) \{$/) {
    print "  ORVAK_MEMORY_BASE(instance);"
    if (export) print "  ORVAK_ENGINE_ENTRY(instance);"
    pending = 0
    export = 0
  }
}' > "$out"

fail() { echo "engine_base.sh: $*" >&2; exit 1; }
left=$(grep -c '_\(load\|store\)[0-9a-z_]*(instance->Z_envZ_memory' "$out" || true)
[ "$left" -eq 0 ] || fail "$left loads or stores left on the memory object"
exports=$(grep -c '^/\* export: ' "$out" || true)
entries=$(grep -c '^  ORVAK_ENGINE_ENTRY(instance);$' "$out" || true)
[ "$entries" -eq $((exports + 1)) ] || fail "$exports exports but $entries marked entry points"
bulk=$(grep -c 'memory_\(fill\|copy\)(instance->' "$in" || true)
barred=$(grep -c 'ORVAK_BULK_BARRIER(); ORVAK_MEMORY_\(FILL\|COPY\)(instance->' "$out" || true)
[ "$bulk" -eq "$barred" ] || fail "$bulk bulk memory calls but $barred between barriers"
grep -q 'Z_envZ_memory->data' "$out" && fail "a direct use of the memory's data"
accesses=$(grep -o '_b(mbase, ' "$out" | wc -l)
offsets=$(grep -o '_b(mbase, (u64)(w2c_[a-z0-9]*)\( + [0-9]*u\?\)\?[,)]' "$out" |
          sed -n 's/.* + \([0-9]*\)u\?[,)]$/\1/p' | sort -n | tail -1)
formed=$(grep -o '_b(mbase, (u64)(w2c_[a-z0-9]*)\( + [0-9]*u\?\)\?[,)]' "$out" | wc -l)
[ "$accesses" -eq "$formed" ] || fail "$((accesses - formed)) accesses not of the form value + offset"
[ -n "$offsets" ] || fail "no access with an offset"
printf '%s\n' "/* Generated by cmake/engine_base.sh: the largest constant offset of an" \
  " * engine load or store, in bytes; accesses are at most 8 bytes wide. */" \
  "#define ORVAK_ENGINE_MAX_OFFSET $offsets" > "$limits"
sed -e 's/_b(mbase, (u64)(\(w2c_[a-z0-9]*\))\([,)]\)/_b(mbase, (u64)(\1), 0\2/g' \
    -e 's/_b(mbase, (u64)(\(w2c_[a-z0-9]*\)) + \([0-9]*\)u\?\([,)]\)/_b(mbase, (u64)(\1), \2\3/g' "$out" > "$out.split"
split=$(grep -o '_b(mbase, (u64)(w2c_[a-z0-9]*), [0-9]*[,)]' "$out.split" | wc -l)
[ "$split" -eq "$accesses" ] || fail "$((accesses - split)) accesses not split into value and offset"
uses=$(grep -c 'w2c_T0' "$out.split" || true)
site='CALL_INDIRECT(instance->w2c_T0, [a-z0-9]* (\*)([^)]*), [0-9]*, \(w2c_[a-z0-9]*\), instance->w2c_T0\.data\[\1\]\.module_instance[,)]'
calls=$(grep -c "$site" "$out.split" || true)
[ "$uses" -eq $((calls + 3)) ] || fail "$uses uses of the function table, $calls of them indirect calls"
size=$(sed -n 's/^  wasm_rt_allocate_funcref_table(&instance->w2c_T0, \([0-9]*\), \1);$/\1/p' "$out.split")
[ -n "$size" ] || fail "no function table of a fixed size"
awk -v size="$size" '
function fail(msg) { print "engine_base.sh: " msg > "/dev/stderr"; failed = 1; exit 1 }
# Signatures: the id of a type is one more than the first type of its signature.
/^  func_types\[[0-9]+\] = wasm_rt_register_func_type\(.*\);$/ {
  k = $1; sub(/^func_types\[/, "", k); sub(/\]$/, "", k)
  sig = $0; sub(/^[^(]*\(/, "", sig)
  if (!(sig in first)) first[sig] = k + 1
  id[k] = first[sig]
}
/^static const wasm_elem_segment_expr_t elem_segment_exprs_w2c_e0\[\] = \{$/ { elems = 1; print; next }
elems && /^\};$/ { elems = 0 }
elems {
  if ($0 !~ /^  \{[0-9]+, \(wasm_rt_function_ptr_t\)&w2c_[A-Za-z0-9_]+, 0\},$/) fail("an element of its own kind: " $0)
  k = $1; sub(/^\{/, "", k); sub(/,$/, "", k)
  if (!(k in id)) fail("an element of no known type: " $0)
  f = $2; sub(/,$/, "", f)
  entry[++n] = id[k] ", " f
}
/^  funcref_table_init\(&instance->w2c_T0, elem_segment_exprs_w2c_e0, [0-9]+, [0-9]+u, 0, [0-9]+, instance, func_types\);$/ {
  at = $4; sub(/u,$/, "", at); count = $6; sub(/,$/, "", count); inits++
}
index($0, "CALL_INDIRECT(instance->w2c_T0, ") {
  line = $0; done_part = ""
  while (match(line, /CALL_INDIRECT\(instance->w2c_T0, [a-z0-9]+ \(\*\)\([^)]*\), [0-9]+, w2c_[a-z0-9]+, instance->w2c_T0\.data\[w2c_[a-z0-9]+\]\.module_instance/)) {
    call = substr(line, RSTART, RLENGTH)
    done_part = done_part substr(line, 1, RSTART - 1)
    line = substr(line, RSTART + RLENGTH)
    sub(/^CALL_INDIRECT\(instance->w2c_T0, /, "", call)
    match(call, /^[a-z0-9]+ \(\*\)\([^)]*\)/)
    t = substr(call, 1, RLENGTH)
    split(substr(call, RLENGTH + 3), part, ", ")
    if (!(part[1] in id)) fail("an indirect call of no known type: " $0)
    done_part = done_part "ORVAK_CALL_INDIRECT(" t ", " id[part[1]] ", " part[2] ", instance"
    rewritten++
  }
  $0 = done_part line
}
{ print }
# The declaration goes beside the type ids, where every piece sees it; the
# definition after the code that fills the table of an instance.
/^static u32 func_types\[[0-9]+\];$/ {
  print "extern const orvak_table_entry orvak_table[" size "];"
  declared = 1
}
/^static void init_tables\(Z_engine_instance_t\* instance\) \{$/ { tables = 1 }
tables && /^}$/ {
  tables = 0
  if (inits != 1 || count != n || at + n > size) fail("the function table is not filled from its element segment alone")
  print ""
  print "/* The function table, constant (engine_base.sh). */"
  print "const orvak_table_entry orvak_table[" size "] = {"
  for (i = 1; i <= n; i++) print "  [" at + i - 1 "] = {" entry[i] "},"
  print "};"
  defined = 1
}
END {
  if (failed) exit 1
  if (!declared || !defined) fail("no function table")
  print rewritten + 0 > rewrites
}' rewrites="$out.size" "$out.split" > "$out.table"
[ "$(cat "$out.size")" -eq "$calls" ] || fail "$calls indirect calls but $(cat "$out.size") rewritten"
cat "$out.table"

#!/bin/sh
# Rewrites wasm2c's output to access engine memory through the accessors of
# src/internal/sqlite3_wrap/memory_access.h:
#   engine_base.sh engine.c > engine.based.c
# Loads and stores take `mbase` instead of the memory object; every definition
# of a function taking the instance opens with ORVAK_MEMORY_BASE, every entry
# point (an export, and instantiation, which writes the data segments) with
# ORVAK_ENGINE_ENTRY; bulk memory sits between barriers. The result is checked:
# no access may be left on the memory object and every entry point is marked.
set -eu
in=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
sed -e 's|^#include "engine.h"$|#include "engine.h"\n#include "memory_access.h"|' \
    -e 's/\b\(i32\|i64\|f32\|f64\)_\(load\|store\)\([0-9a-z_]*\)(instance->Z_envZ_memory, /\1_\2\3_b(mbase, /g' \
    -e 's/^\( *\)\(memory_\(fill\|copy\)(instance->Z_envZ_memory, .*;\)$/\1{ ORVAK_BULK_BARRIER(); \2 ORVAK_BULK_BARRIER(); }/' \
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
barred=$(grep -c 'ORVAK_BULK_BARRIER(); memory_\(fill\|copy\)(instance->' "$out" || true)
[ "$bulk" -eq "$barred" ] || fail "$bulk bulk memory calls but $barred between barriers"
grep -q 'Z_envZ_memory->data' "$out" && fail "a direct use of the memory's data"
cat "$out"

#!/bin/sh
# Rewrites wasm2c's output to access engine memory through a base address
# read once per function (see src/engine/memory_access.h):
#   engine_base.sh engine.c > engine.based.c
# Loads and stores take a local `mbase` instead of the memory object, and
# every definition of a function taking the instance declares that local.
set -eu
sed -e 's|^#include "engine.h"$|#include "engine.h"\n#include "memory_access.h"|' \
    -e 's/\b\(i32\|i64\|f32\|f64\)_\(load\|store\)\([0-9a-z_]*\)(instance->Z_envZ_memory, /\1_\2\3_b(mbase, /g' \
    "$1" |
awk '
/^(static )?[a-z0-9]+ (w2c_|Z_engineZ_)[A-Za-z0-9_]*\(Z_engine_instance_t\* instance/ { pending = 1 }
{
  print
  if (pending && $0 ~ /;[ \t]*$/) pending = 0
  if (pending && $0 ~ /\) \{$/) {
    print "  u8* const mbase = instance->Z_envZ_memory->data; (void)mbase;"
    pending = 0
  }
}'

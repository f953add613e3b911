// sqlite3_test_control: the one operation that programs other than SQLite's
// own test suite use, SQLITE_TESTCTRL_IMPOSTER (the shell's .imposter), is
// the engine's; every other operation answers 0 and does nothing, as in a
// build without its test hooks.
#include <cstdarg>

#include "capi/capi.h"

namespace orvak::capi {
namespace {

// The engine takes a variadic call's arguments as one record in its memory,
// 4 bytes each on wasm32: the connection, the schema name, on/off and the
// root page.
int Imposter(sqlite3* db, const char* schema, int on, int tnum) {
  return Call(db, [&] {
    const internal::InUse use(db->s->use);
    if (use.refused()) return CodeOf(db, internal::InUseError());
    internal::Arena& a = db->s->arena;
    auto mark = a.Take();
    const Ptr_t args = a.New(16);
    internal::Memory& mem = MemoryOf(db);
    mem.Write32(args, HandleOf(db));
    mem.Write32(args + 4, schema == nullptr ? 0 : a.String(schema));
    mem.Write32(args + 8, static_cast<u32>(on));
    mem.Write32(args + 12, static_cast<u32>(tnum));
    return static_cast<int>(
        ENGINE(sqlite3_test_control)(ModuleOf(db), SQLITE_TESTCTRL_IMPOSTER, args));
  });
}

}  // namespace
}  // namespace orvak::capi

extern "C" int sqlite3_test_control(int op, ...) {
  if (op != SQLITE_TESTCTRL_IMPOSTER) return 0;
  va_list ap;
  va_start(ap, op);
  sqlite3* db = va_arg(ap, sqlite3*);
  const char* schema = va_arg(ap, const char*);
  const int on = va_arg(ap, int);
  const int tnum = va_arg(ap, int);
  va_end(ap);
  return orvak::capi::Imposter(db, schema, on, tnum);
}

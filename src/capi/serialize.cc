// sqlite3_serialize and sqlite3_deserialize. The engine works on its own
// memory: a serialization is copied out of it into the C API's heap (or,
// with SQLITE_SERIALIZE_NOCOPY, shown in place, valid as SQLite's until the
// database changes), and a buffer handed in is copied into it, the engine
// owning and sizing its copy as the flags ask. The user's buffer is read
// once, when it is handed in; with SQLITE_DESERIALIZE_FREEONCLOSE it is
// freed when SQLite would free it: on failure at once, else when its schema
// is deserialized again or the connection closes.
#include <algorithm>
#include <cstring>
#include <string>

#include "capi/callbacks.h"
#include "capi/capi.h"

namespace orvak::capi {

namespace {

// Frees the user's buffer of a schema that another deserialization replaced.
void ForgetBuffer(sqlite3* db, const char* schema) {
  auto& kept = CallbacksOf(db).deserialized;
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (sqlite3_stricmp(it->first.c_str(), schema) == 0) {
      Free(it->second);
      kept.erase(it);
      return;
    }
  }
}

}  // namespace

}  // namespace orvak::capi

using orvak::capi::Ptr_t;

extern "C" {

unsigned char* sqlite3_serialize(sqlite3* db, const char* zSchema, sqlite3_int64* piSize,
                                 unsigned int mFlags) {
  return orvak::capi::Query(db, static_cast<unsigned char*>(nullptr), [&]() -> unsigned char* {
    const orvak::internal::InUse use(db->s->use);
    if (use.refused()) return nullptr;
    orvak::internal::Arena& a = db->s->arena;
    auto mark = a.Take();
    orvak::internal::Memory& mem = orvak::capi::MemoryOf(db);
    const Ptr_t cell = a.New(8);
    mem.Write64(cell, static_cast<u64>(-1));
    const Ptr_t p =
        ENGINE(sqlite3_serialize)(orvak::capi::ModuleOf(db), orvak::capi::HandleOf(db),
                                  zSchema == nullptr ? 0 : a.String(zSchema), cell, mFlags);
    const auto size = static_cast<sqlite3_int64>(mem.Read64(cell));
    if (piSize != nullptr) *piSize = size;
    if (p == 0) return nullptr;
    const uint64_t n = size > 0 ? static_cast<uint64_t>(size) : 0;
    if ((mFlags & SQLITE_SERIALIZE_NOCOPY) != 0) return mem.Bytes(p, n).data();
    auto* out = static_cast<unsigned char*>(orvak::capi::Malloc(std::max<uint64_t>(n, 1)));
    if (out != nullptr && n != 0) std::memcpy(out, mem.Bytes(p, n).data(), n);
    db->s->wrp->Free(p);
    return out;
  });
}

int sqlite3_deserialize(sqlite3* db, const char* zSchema, unsigned char* pData, sqlite3_int64 szDb,
                        sqlite3_int64 szBuf, unsigned mFlags) {
  if (!orvak::capi::Usable(db) || szDb < 0 || szBuf < 0) return SQLITE_MISUSE;
  // The user's buffer is SQLite's once handed in with FREEONCLOSE.
  const bool owned = (mFlags & SQLITE_DESERIALIZE_FREEONCLOSE) != 0;
  const int rc = orvak::capi::Call(db, [&] {
    const orvak::internal::InUse use(db->s->use);
    if (use.refused()) return orvak::capi::CodeOf(db, orvak::internal::InUseError());
    orvak::internal::Wrapper& w = *db->s->wrp;
    const uint64_t room = static_cast<uint64_t>(std::max<sqlite3_int64>({szBuf, szDb, 1}));
    const Ptr_t copy = w.TryNew(room);
    if (copy == 0) {
      orvak::capi::SetOwnError(db, SQLITE_NOMEM);
      return SQLITE_NOMEM;
    }
    if (szDb != 0 && pData != nullptr)
      std::memcpy(w.memory().Bytes(copy, static_cast<uint64_t>(szDb)).data(), pData,
                  static_cast<size_t>(szDb));
    auto mark = db->s->arena.Take();
    // The engine owns its copy, also when this fails.
    const u32 flags =
        (mFlags & ~u32{SQLITE_DESERIALIZE_FREEONCLOSE}) | SQLITE_DESERIALIZE_FREEONCLOSE;
    return orvak::capi::Masked(db, static_cast<int>(ENGINE(sqlite3_deserialize)(
                                       w.Module(), orvak::capi::HandleOf(db),
                                       zSchema == nullptr ? 0 : db->s->arena.String(zSchema), copy,
                                       static_cast<u64>(szDb), static_cast<u64>(szBuf), flags)));
  });
  if (!owned || pData == nullptr) return rc;
  if (rc != SQLITE_OK || !orvak::capi::Usable(db)) {
    sqlite3_free(pData);
    return rc;
  }
  orvak::capi::MutexHold hold(db);
  const char* schema = zSchema == nullptr ? "main" : zSchema;
  orvak::capi::ForgetBuffer(db, schema);
  orvak::capi::CallbacksOf(db).deserialized.emplace_back(schema, pData);
  return rc;
}

}  // extern "C"

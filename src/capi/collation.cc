// Collations and the collation-needed callbacks.
//
// The engine compares through the driver's collation handle, always with
// UTF-8 keys in place in engine memory: a collation registered for UTF-16
// gets its keys converted to the encoding it asked for. SQLite does not call
// the destructor of a registration that fails, and calls it when the
// collation is replaced or the connection closes; the handle's release
// (which the engine makes in every case) calls it only for a registration
// that took.
#include <memory>
#include <string>

#include "capi/callbacks.h"
#include "capi/capi.h"
#include "capi/text.h"
#include "driver/user_callback.h"

namespace orvak::capi {

namespace {

using CompareCallback = int (*)(void*, int, const void*, int, const void*);

struct Collation {
  void* arg = nullptr;
  CompareCallback compare = nullptr;
  int enc = SQLITE_UTF8;  // SQLITE_UTF8, SQLITE_UTF16LE or SQLITE_UTF16BE
  Destroy destroy;
  bool registered = false;
  ~Collation() {
    if (!registered) destroy.Drop();
  }
};

// A UTF-8 key as UTF-16 in byte order enc.
std::u16string Utf16Key(std::span<const uint8_t> key, int enc) {
  std::u16string out =
      Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (enc != kUtf16Native)
    for (char16_t& c : out) c = static_cast<char16_t>((c << 8) | (c >> 8));
  return out;
}

int Compare(const Collation& c, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (c.enc == SQLITE_UTF8) {
    // An empty key may have no address; SQLite's always has one.
    static constexpr uint8_t kEmpty = 0;
    return c.compare(c.arg, static_cast<int>(a.size()), a.empty() ? &kEmpty : a.data(),
                     static_cast<int>(b.size()), b.empty() ? &kEmpty : b.data());
  }
  const std::u16string wa = Utf16Key(a, c.enc);
  const std::u16string wb = Utf16Key(b, c.enc);
  return c.compare(c.arg, static_cast<int>(wa.size() * 2), wa.c_str(),
                   static_cast<int>(wb.size() * 2), wb.c_str());
}

// A collation without a comparison keeps its destructor until the end; a
// new registration of the name makes SQLite forget the destructor.
void Idle(sqlite3* db, const char* name, Destroy destroy) {
  auto& idle = CallbacksOf(db).idle_collations;
  const std::string key = Folded(name);
  if (auto it = idle.find(key); it != idle.end()) {
    it->second.Drop();
    idle.erase(it);
  }
  if (destroy.armed()) idle.emplace(key, std::move(destroy));
}

int CreateCollation(sqlite3* db, const char* name, int eTextRep, void* arg, CompareCallback compare,
                    void (*xDestroy)(void*)) {
  if (!Usable(db) || name == nullptr) return SQLITE_MISUSE;
  // SQLite's check of the encoding (createCollation), on its byte.
  int enc = static_cast<uint8_t>(eTextRep);
  if (enc == SQLITE_UTF16 || enc == SQLITE_UTF16_ALIGNED) enc = kUtf16Native;
  if (enc < SQLITE_UTF8 || enc > SQLITE_UTF16BE) return SQLITE_MISUSE;
  return Call(db, [&] {
    const internal::InUse use(db->s->use);
    if (use.refused()) return CodeOf(db, internal::InUseError());
    internal::Wrapper& w = *db->s->wrp;
    auto mark = db->s->arena.Take();
    const Ptr_t text = db->s->arena.String(name);
    if (compare == nullptr) {
      const Res_t rc = ENGINE(sqlite3_create_collation_host)(w.Module(), HandleOf(db), text, 0);
      if (rc == 0) Idle(db, name, Destroy(xDestroy, arg));
      return Masked(db, static_cast<int>(rc));
    }
    auto c = std::make_shared<Collation>();
    c->arg = arg;
    c->compare = compare;
    c->enc = enc;
    c->destroy = Destroy(xDestroy, arg);
    const internal::Handle h = internal::AddCollation(
        w,
        [c](std::span<const uint8_t> a, std::span<const uint8_t> b) { return Compare(*c, a, b); });
    const Res_t rc = ENGINE(sqlite3_create_collation_host)(w.Module(), HandleOf(db), text, h);
    if (rc == 0) {
      c->registered = true;
      Idle(db, name, Destroy());
    }
    return Masked(db, static_cast<int>(rc));
  });
}

void Needed(sqlite3* db, std::string_view name) {
  const Callbacks& cb = *db->callbacks;
  const int enc = db->s->collation_enc;
  if (cb.needed != nullptr) {
    cb.needed(cb.needed_arg, db, enc, name.data());
  } else if (cb.needed16 != nullptr) {
    const std::u16string wide = Utf8ToUtf16(name);
    cb.needed16(cb.needed_arg, db, enc, wide.c_str());
  }
}

int CollationNeeded(sqlite3* db, void* arg, void (*x8)(void*, sqlite3*, int, const char*),
                    void (*x16)(void*, sqlite3*, int, const void*)) {
  return Call(db, [&] {
    Callbacks& cb = CallbacksOf(db);
    const bool was = cb.needed != nullptr || cb.needed16 != nullptr;
    cb.needed = x8;
    cb.needed16 = x16;
    cb.needed_arg = arg;
    const bool now = x8 != nullptr || x16 != nullptr;
    if (was == now) return SQLITE_OK;
    if (!now) return Rc(db, db->conn->CollationNeeded({}));
    return Rc(db,
              db->conn->CollationNeeded([db](Conn&, std::string_view name) { Needed(db, name); }));
  });
}

}  // namespace

}  // namespace orvak::capi

extern "C" {

int sqlite3_create_collation(sqlite3* db, const char* zName, int eTextRep, void* pArg,
                             int (*xCompare)(void*, int, const void*, int, const void*)) {
  return orvak::capi::CreateCollation(db, zName, eTextRep, pArg, xCompare, nullptr);
}

int sqlite3_create_collation_v2(sqlite3* db, const char* zName, int eTextRep, void* pArg,
                                int (*xCompare)(void*, int, const void*, int, const void*),
                                void (*xDestroy)(void*)) {
  return orvak::capi::CreateCollation(db, zName, eTextRep, pArg, xCompare, xDestroy);
}

int sqlite3_create_collation16(sqlite3* db, const void* zName, int eTextRep, void* pArg,
                               int (*xCompare)(void*, int, const void*, int, const void*)) {
  if (!orvak::capi::Usable(db) || zName == nullptr) return SQLITE_MISUSE;
  const std::string name = orvak::capi::Utf16ToUtf8(static_cast<const char16_t*>(zName), -1);
  return orvak::capi::CreateCollation(db, name.c_str(), eTextRep, pArg, xCompare, nullptr);
}

int sqlite3_collation_needed(sqlite3* db, void* pArg,
                             void (*xNeeded)(void*, sqlite3*, int, const char*)) {
  return orvak::capi::CollationNeeded(db, pArg, xNeeded, nullptr);
}

int sqlite3_collation_needed16(sqlite3* db, void* pArg,
                               void (*xNeeded16)(void*, sqlite3*, int, const void*)) {
  return orvak::capi::CollationNeeded(db, pArg, nullptr, xNeeded16);
}

}  // extern "C"

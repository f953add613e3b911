// Incremental BLOB I/O: the engine's own blob handle, so codes, messages and
// the expiry of a handle whose row changed are SQLite's. The bytes pass
// through the connection's arena in pieces, so a large value needs no large
// engine buffer. An open blob keeps its connection open (close is BUSY,
// close_v2 leaves a zombie that goes with the last blob).
#include <algorithm>
#include <cstring>

#include "capi/capi.h"

struct sqlite3_blob {
  sqlite3* db = nullptr;
  uint32_t h = 0;  // the engine's blob handle
};

namespace orvak::capi {

namespace {

constexpr uint32_t kPiece = 64 * 1024;

// f(module, arena) inside a call of the blob's connection.
template <typename F>
int BlobCall(sqlite3_blob* p, F&& f) {
  if (p == nullptr) return SQLITE_MISUSE;
  sqlite3* db = p->db;
  MutexHold hold(db);
  try {
    ClearOwnError(db);
    const internal::InUse use(db->s->use);
    if (use.refused()) return CodeOf(db, internal::InUseError());
    auto mark = db->s->arena.Take();
    return Masked(db, f(ModuleOf(db), db->s->arena));
  } catch (const InternalError&) {
    SetOwnError(db, SQLITE_NOMEM);
    return SQLITE_NOMEM;
  }
}

// Reads (write false) or writes n bytes at offset, piece by piece. A request
// outside the value goes to the engine whole, for its answer and its error.
template <typename Copy>
int ReadWrite(sqlite3_blob* p, int n, int offset, bool write, Copy copy) {
  return BlobCall(p, [&](Z_engine_instance_t* m, internal::Arena& a) -> int {
    auto engine = [&](Ptr_t buf, u32 count, u32 at) {
      return static_cast<int>(write ? ENGINE(sqlite3_blob_write)(m, p->h, buf, count, at)
                                    : ENGINE(sqlite3_blob_read)(m, p->h, buf, count, at));
    };
    const int64_t size = static_cast<int32_t>(ENGINE(sqlite3_blob_bytes)(m, p->h));
    if (n < 0 || offset < 0 || int64_t{offset} + n > size || n == 0)
      return engine(a.New(1), static_cast<u32>(n), static_cast<u32>(offset));
    const Ptr_t buf = a.New(std::min<uint32_t>(static_cast<uint32_t>(n), kPiece));
    internal::Memory& mem = MemoryOf(p->db);
    for (uint32_t done = 0; done < static_cast<uint32_t>(n);) {
      const uint32_t piece = std::min<uint32_t>(static_cast<uint32_t>(n) - done, kPiece);
      if (write) copy(mem.Bytes(buf, piece).data(), done, piece);
      const int rc = engine(buf, piece, static_cast<u32>(offset) + done);
      if (rc != SQLITE_OK) return rc;
      if (!write) copy(mem.Bytes(buf, piece).data(), done, piece);
      done += piece;
    }
    return SQLITE_OK;
  });
}

}  // namespace

}  // namespace orvak::capi

using orvak::capi::Ptr_t;

extern "C" {

int sqlite3_blob_open(sqlite3* db, const char* zDb, const char* zTable, const char* zColumn,
                      sqlite3_int64 iRow, int flags, sqlite3_blob** ppBlob) {
  if (ppBlob == nullptr) return SQLITE_MISUSE;
  *ppBlob = nullptr;
  if (zTable == nullptr || zColumn == nullptr) return SQLITE_MISUSE;
  return orvak::capi::Call(db, [&] {
    const orvak::internal::InUse use(db->s->use);
    if (use.refused()) return orvak::capi::CodeOf(db, orvak::internal::InUseError());
    orvak::internal::Arena& a = db->s->arena;
    auto mark = a.Take();
    orvak::internal::Memory& mem = orvak::capi::MemoryOf(db);
    const Ptr_t cell = a.New(4);
    mem.Write32(cell, 0);
    const int rc = static_cast<int>(ENGINE(sqlite3_blob_open)(
        orvak::capi::ModuleOf(db), orvak::capi::HandleOf(db), zDb == nullptr ? 0 : a.String(zDb),
        a.String(zTable), a.String(zColumn), static_cast<u64>(iRow), flags != 0 ? 1 : 0, cell));
    const Ptr_t h = mem.Read32(cell);
    if (rc == SQLITE_OK && h != 0) {
      auto* blob = new sqlite3_blob();
      blob->db = db;
      blob->h = h;
      db->others++;
      *ppBlob = blob;
    }
    return orvak::capi::Masked(db, rc);
  });
}

int sqlite3_blob_read(sqlite3_blob* p, void* z, int n, int iOffset) {
  return orvak::capi::ReadWrite(p, n, iOffset, false, [&](uint8_t* piece, uint32_t at, uint32_t k) {
    std::memcpy(static_cast<uint8_t*>(z) + at, piece, k);
  });
}

int sqlite3_blob_write(sqlite3_blob* p, const void* z, int n, int iOffset) {
  return orvak::capi::ReadWrite(p, n, iOffset, true, [&](uint8_t* piece, uint32_t at, uint32_t k) {
    std::memcpy(piece, static_cast<const uint8_t*>(z) + at, k);
  });
}

// Also on a zombie connection, which the blob keeps.
int sqlite3_blob_bytes(sqlite3_blob* p) {
  if (p == nullptr) return 0;
  orvak::capi::MutexHold hold(p->db);
  const orvak::internal::InUse use(p->db->s->use);
  if (use.refused()) return 0;
  return static_cast<int>(ENGINE(sqlite3_blob_bytes)(orvak::capi::ModuleOf(p->db), p->h));
}

int sqlite3_blob_reopen(sqlite3_blob* p, sqlite3_int64 iRow) {
  return orvak::capi::BlobCall(p, [&](Z_engine_instance_t* m, orvak::internal::Arena&) {
    return static_cast<int>(ENGINE(sqlite3_blob_reopen)(m, p->h, static_cast<u64>(iRow)));
  });
}

int sqlite3_blob_close(sqlite3_blob* p) {
  if (p == nullptr) return SQLITE_OK;
  sqlite3* db = p->db;
  const int rc = orvak::capi::BlobCall(p, [&](Z_engine_instance_t* m, orvak::internal::Arena&) {
    return static_cast<int>(ENGINE(sqlite3_blob_close)(m, p->h));
  });
  {
    orvak::capi::MutexHold hold(db);
    db->others--;
    delete p;
  }
  if (orvak::capi::ZombieDone(db)) orvak::capi::DestroyHandle(db);
  return rc;
}

}  // extern "C"

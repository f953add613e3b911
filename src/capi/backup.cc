// Online backup between two connections, each with its own engine: the
// driver's orvak::Backup runs SQLite's backup inside the destination's
// engine, from the source's file or from a snapshot of it (orvak/backup.h).
//
// The checks SQLite makes before any copy are made here with SQLite's
// messages, set on the destination: the two connections must differ and the
// source schema must exist; the destination's own checks are its engine's.
// A step's error is returned, not set on either connection, and finishing
// sets the destination's error to the backup's result, as in SQLite. While
// the backup is open neither connection closes (close is BUSY, close_v2
// leaves a zombie that goes when the backup is finished).
#include "orvak/backup.h"

#include <memory>

#include "capi/capi.h"

struct sqlite3_backup {
  sqlite3* dest = nullptr;
  sqlite3* src = nullptr;
  std::unique_ptr<orvak::Backup> b;
};

namespace orvak::capi {

namespace {

// The result code of a driver error, as the engine returned it.
int CodeOfError(const Error& err) {
  if (err.ok()) return SQLITE_OK;
  int rc = err.code();
  if (rc == 0)
    rc = static_cast<int>(
        err.As<ExtendedErrorCode>().value_or(static_cast<ExtendedErrorCode>(SQLITE_ERROR)));
  return rc;
}

// Closes a zombie connection whose last open object this was.
void DropIfZombie(sqlite3* db) {
  if (ZombieDone(db)) DestroyHandle(db);
}

}  // namespace

}  // namespace orvak::capi

using orvak::capi::MutexHold;

extern "C" {

sqlite3_backup* sqlite3_backup_init(sqlite3* pDest, const char* zDestName, sqlite3* pSource,
                                    const char* zSourceName) {
  if (!orvak::capi::Usable(pSource) || !orvak::capi::Usable(pDest)) return nullptr;
  MutexHold src_hold(pSource);
  MutexHold dest_hold(pDest);
  try {
    orvak::capi::ClearOwnError(pDest);
    if (pSource == pDest) {
      orvak::capi::SetOwnError(pDest, SQLITE_ERROR, "source and destination must be distinct");
      return nullptr;
    }
    // SQLite looks the source schema up first (findBtree).
    int state = -1;
    {
      const orvak::internal::InUse use(pSource->s->use);
      if (use.refused()) {
        (void)orvak::capi::CodeOf(pDest, orvak::internal::InUseError());
        return nullptr;
      }
      if (zSourceName != nullptr) {
        auto mark = pSource->s->arena.Take();
        state = static_cast<int>(ENGINE(sqlite3_txn_state)(orvak::capi::ModuleOf(pSource),
                                                           orvak::capi::HandleOf(pSource),
                                                           pSource->s->arena.String(zSourceName)));
      }
    }
    if (state < 0) {
      char* msg = sqlite3_mprintf("unknown database %s", zSourceName);
      orvak::capi::SetOwnError(pDest, SQLITE_ERROR, msg);
      sqlite3_free(msg);
      return nullptr;
    }
    if (zDestName == nullptr) {
      char* msg = sqlite3_mprintf("unknown database %s", zDestName);
      orvak::capi::SetOwnError(pDest, SQLITE_ERROR, msg);
      sqlite3_free(msg);
      return nullptr;
    }
    auto b = orvak::Backup::Start(*pDest->conn, zDestName, *pSource->conn, zSourceName);
    if (!b) {
      (void)orvak::capi::CodeOf(pDest, b.error());
      return nullptr;
    }
    auto* p = new sqlite3_backup();
    p->dest = pDest;
    p->src = pSource;
    p->b = std::move(*b);
    pDest->others++;
    pSource->others++;
    return p;
  } catch (const orvak::InternalError&) {
    orvak::capi::SetOwnError(pDest, SQLITE_NOMEM);
    return nullptr;
  }
}

int sqlite3_backup_step(sqlite3_backup* p, int nPage) {
  if (p == nullptr) return SQLITE_MISUSE;
  MutexHold src_hold(p->src);
  MutexHold dest_hold(p->dest);
  try {
    auto done = p->b->Step(nPage);
    if (done) return *done ? SQLITE_DONE : SQLITE_OK;
    return orvak::capi::CodeOfError(done.error());
  } catch (const orvak::InternalError&) {
    return SQLITE_NOMEM;
  }
}

int sqlite3_backup_remaining(sqlite3_backup* p) { return p == nullptr ? 0 : p->b->Remaining(); }
int sqlite3_backup_pagecount(sqlite3_backup* p) { return p == nullptr ? 0 : p->b->PageCount(); }

int sqlite3_backup_finish(sqlite3_backup* p) {
  if (p == nullptr) return SQLITE_OK;
  sqlite3* dest = p->dest;
  sqlite3* src = p->src;
  int rc;
  {
    MutexHold src_hold(src);
    MutexHold dest_hold(dest);
    try {
      // The destination's engine now has the backup's result as its error.
      orvak::capi::ClearOwnError(dest);
      rc = orvak::capi::CodeOfError(p->b->Finish());
    } catch (const orvak::InternalError&) {
      rc = SQLITE_NOMEM;
    }
    p->b.reset();
    dest->others--;
    src->others--;
    delete p;
  }
  orvak::capi::DropIfZombie(src);
  orvak::capi::DropIfZombie(dest);
  return rc;
}

}  // extern "C"

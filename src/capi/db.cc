// Opening and closing connections, and their errors.
//
// A connection opens an orvak::Conn, which makes its engine, opens the
// database in it (the engine reports SQLite's extended codes; the C API masks
// them as the user asked), applies _pragma parameters and runs the
// extensions. An open that fails still gives a handle, as SQLite's does,
// whose only use is to tell the error and be closed; an open that runs out
// of memory gives none.
//
// sqlite3_interrupt is called from any thread while the connection runs on
// another: it sets the engine's own interrupt flag in engine memory, as
// SQLite's sets it in its connection record, so the engine stops the running
// statements and clears the flag as SQLite does.
#include <cstring>
#include <string>

#include "capi/capi.h"
#include "capi/native.h"
#include "capi/text.h"
#include "orvak/conn.h"

namespace orvak::capi {

namespace {

constexpr uint32_t kMutexFlags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_FULLMUTEX;

// Percent-escapes the characters that a "file:" URI's path cannot hold.
std::string UriPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// The name to open for filename on the VFS named vfs: a "file:" URI whose vfs
// parameter comes first, so that one of the URI's own takes precedence as in
// SQLite. SQLite's Unix VFS names are the default VFS here.
std::string NameWithVfs(std::string_view filename, const char* vfs, uint32_t& flags) {
  if (vfs == nullptr || *vfs == 0 || std::strncmp(vfs, "unix", 4) == 0)
    return std::string(filename);
  const std::string param = "vfs=" + UriPath(vfs);
  if (filename.starts_with("file:") && (flags & SQLITE_OPEN_URI) != 0) {
    const size_t q = filename.find('?');
    if (q == std::string_view::npos) return std::string(filename) + "?" + param;
    return std::string(filename.substr(0, q + 1)) + param + "&" +
           std::string(filename.substr(q + 1));
  }
  flags |= SQLITE_OPEN_URI;
  return "file:" + UriPath(filename) + "?" + param;
}

// The offset of the interrupt flag in the engine's connection record, which
// the engine's layout fixes for every instance: found once by watching the
// engine's own sqlite3_interrupt set it and checking that clearing it is what
// sqlite3_is_interrupted sees. 0 until found.
std::atomic<uint32_t> interruptFlag{0};
constexpr uint32_t kRecordScan = 2048;  // bytes of the record searched

uint32_t FindInterruptFlag(sqlite3* db) {
  if (const uint32_t off = interruptFlag.load(std::memory_order_acquire)) return off;
  internal::Memory& mem = MemoryOf(db);
  const Ptr_t h = HandleOf(db);
  Z_engine_instance_t* m = ModuleOf(db);
  if (uint64_t{h} + kRecordScan > mem.size()) return 0;
  std::string before(reinterpret_cast<const char*>(mem.Bytes(h, kRecordScan).data()), kRecordScan);
  ENGINE(sqlite3_interrupt)(m, h);
  const uint8_t* after = mem.Bytes(h, kRecordScan).data();
  uint32_t found = 0;
  for (uint32_t off = 4; off + 4 <= kRecordScan; off += 4) {
    uint32_t was, now;
    std::memcpy(&was, before.data() + off, 4);
    std::memcpy(&now, after + off, 4);
    if (was == 0 && now == 1) {
      mem.Write32(h + off, 0);
      if (ENGINE(sqlite3_is_interrupted)(m, h) == 0) {
        found = off;
        break;
      }
      mem.Write32(h + off, 1);
    }
  }
  if (found == 0) {
    // Not found: leave the engine as it was, uninterrupted (a new connection
    // runs nothing, so the engine clears the flag at its next statement).
    return 0;
  }
  interruptFlag.store(found, std::memory_order_release);
  return found;
}

// A handle for an open that failed: its error, and nothing else.
sqlite3* SickHandle(uint32_t flags, int rc, const std::string& msg) {
  auto* db = new sqlite3();
  db->state = sqlite3::State::kSick;
  db->mask = (flags & SQLITE_OPEN_EXRESCODE) != 0 ? 0xffffffff : 0xff;
  SetOwnError(db, rc, msg);
  return db;
}

int Open(const char* filename, sqlite3** ppDb, int flags_in, const char* vfs) {
  if (ppDb == nullptr) return SQLITE_MISUSE;
  *ppDb = nullptr;
  auto flags = static_cast<uint32_t>(flags_in);
  // SQLite accepts only READONLY, READWRITE and READWRITE|CREATE.
  if (((1 << (flags & 7)) & 0x46) == 0) {
    *ppDb = SickHandle(flags, SQLITE_MISUSE, orvak_native_errstr(SQLITE_MISUSE));
    return SQLITE_MISUSE;
  }
  const bool serialized = (flags & SQLITE_OPEN_NOMUTEX) == 0;
  const std::string name = NameWithVfs(filename ? filename : "", vfs, flags);
  OpenOptions options;
  options.flags = flags & ~kMutexFlags;
  auto conn = Conn::Open(name, options);
  if (!conn) {
    const Error& err = conn.error();
    int rc = err.code();
    if (rc == 0)
      rc = static_cast<int>(
          err.As<ExtendedErrorCode>().value_or(static_cast<ExtendedErrorCode>(SQLITE_ERROR)));
    if ((rc & 0xff) == SQLITE_NOMEM) return SQLITE_NOMEM;
    *ppDb = SickHandle(flags, rc, MessageOf(err));
    return rc & (*ppDb)->mask;
  }
  auto* db = new sqlite3();
  db->conn = std::move(*conn);
  db->s = &internal::ConnAccess::State(*db->conn);
  db->serialized = serialized;
  db->mask = (flags & SQLITE_OPEN_EXRESCODE) != 0 ? 0xffffffff : 0xff;
  {
    const internal::InUse use(db->s->use);
    db->interrupt_flag = FindInterruptFlag(db);
  }
  *ppDb = db;
  return SQLITE_OK;
}

// Closes db's engine and deletes the handle. BUSY, with the engine's
// message, while statements are open (unless zombie is allowed).
int Close(sqlite3* db, bool v2) {
  if (db == nullptr) return SQLITE_OK;
  if (db->state == sqlite3::State::kZombie) return SQLITE_MISUSE;
  if (db->state == sqlite3::State::kSick) {
    delete db;
    return SQLITE_OK;
  }
  {
    MutexHold hold(db);
    if (db->stmts != nullptr && v2) {
      db->state = sqlite3::State::kZombie;
      return SQLITE_OK;
    }
    // With statements open the engine refuses, and says why.
    if (Error err = db->conn->Close()) return Rc(db, err);
  }
  delete db;
  return SQLITE_OK;
}

}  // namespace

void SetOwnError(sqlite3* db, int rc, const char* msg) {
  db->own_error = true;
  db->own_code = rc;
  db->own_msg = msg != nullptr ? msg : orvak_native_errstr(rc);
}

std::string MessageOf(const Error& err) {
  if (err.kind() == Error::Kind::kRecord && !err.msg().empty()) return std::string(err.msg());
  if (err.kind() == Error::Kind::kCode || err.kind() == Error::Kind::kExtendedCode ||
      err.kind() == Error::Kind::kRecord)
    return orvak_native_errstr(err.code());
  // TODO(capi): the driver's bare message, once it has one.
  std::string text = err.Text();
  constexpr std::string_view kPrefix = "sqlite3: ";
  if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return text;
}

int CodeOf(sqlite3* db, const Error& err) {
  int rc = err.code();
  if (rc == 0)
    rc = static_cast<int>(
        err.As<ExtendedErrorCode>().value_or(static_cast<ExtendedErrorCode>(SQLITE_ERROR)));
  bool engines = false;
  if (db->s != nullptr && db->s->handle != 0) {
    const internal::InUse use(db->s->use);
    if (!use.refused())
      engines =
          static_cast<int>(ENGINE(sqlite3_extended_errcode)(ModuleOf(db), HandleOf(db))) == rc;
  }
  if (!engines) SetOwnError(db, rc, MessageOf(err));
  return Masked(db, rc);
}

void UnlinkStmt(sqlite3_stmt* stmt) {
  sqlite3* db = stmt->db;
  if (stmt->prev != nullptr) {
    stmt->prev->next = stmt->next;
  } else {
    db->stmts = stmt->next;
  }
  if (stmt->next != nullptr) stmt->next->prev = stmt->prev;
  delete stmt;
}

}  // namespace orvak::capi

using orvak::capi::Call;
using orvak::capi::HandleOf;
using orvak::capi::ModuleOf;
using orvak::capi::MutexHold;
using orvak::capi::Usable;

extern "C" {

int sqlite3_open(const char* filename, sqlite3** ppDb) {
  return orvak::capi::Open(filename, ppDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
}

int sqlite3_open_v2(const char* filename, sqlite3** ppDb, int flags, const char* zVfs) {
  return orvak::capi::Open(filename, ppDb, flags, zVfs);
}

int sqlite3_open16(const void* filename, sqlite3** ppDb) {
  if (ppDb == nullptr) return SQLITE_MISUSE;
  *ppDb = nullptr;
  if (filename == nullptr) filename = u"";
  const std::string name = orvak::capi::Utf16ToUtf8(static_cast<const char16_t*>(filename), -1);
  return orvak::capi::Open(name.c_str(), ppDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
}

int sqlite3_close(sqlite3* db) { return orvak::capi::Close(db, false); }
int sqlite3_close_v2(sqlite3* db) { return orvak::capi::Close(db, true); }

int sqlite3_errcode(sqlite3* db) {
  if (db == nullptr) return SQLITE_NOMEM;
  if (db->state == sqlite3::State::kZombie) return SQLITE_MISUSE;
  MutexHold hold(db);
  if (db->own_error) return orvak::capi::Masked(db, db->own_code);
  const orvak::internal::InUse use(db->s->use);
  if (use.refused()) return SQLITE_MISUSE;
  return orvak::capi::Masked(
      db, static_cast<int>(ENGINE(sqlite3_extended_errcode)(ModuleOf(db), HandleOf(db))));
}

int sqlite3_extended_errcode(sqlite3* db) {
  if (db == nullptr) return SQLITE_NOMEM;
  if (db->state == sqlite3::State::kZombie) return SQLITE_MISUSE;
  MutexHold hold(db);
  if (db->own_error) return db->own_code;
  const orvak::internal::InUse use(db->s->use);
  if (use.refused()) return SQLITE_MISUSE;
  return static_cast<int>(ENGINE(sqlite3_extended_errcode)(ModuleOf(db), HandleOf(db)));
}

const char* sqlite3_errmsg(sqlite3* db) {
  if (db == nullptr) return orvak_native_errstr(SQLITE_NOMEM);
  if (db->state == sqlite3::State::kZombie) return orvak_native_errstr(SQLITE_MISUSE);
  MutexHold hold(db);
  if (db->own_error) return db->own_msg.c_str();
  const orvak::internal::InUse use(db->s->use);
  if (use.refused()) return orvak_native_errstr(SQLITE_MISUSE);
  return orvak::capi::TextAt(db, ENGINE(sqlite3_errmsg)(ModuleOf(db), HandleOf(db)));
}

const void* sqlite3_errmsg16(sqlite3* db) {
  static const char16_t kNoMem[] = u"out of memory";
  static const char16_t kMisuse[] = u"bad parameter or other API misuse";
  if (db == nullptr) return kNoMem;
  if (db->state == sqlite3::State::kZombie) return kMisuse;
  MutexHold hold(db);
  if (db->own_error) {
    // Kept beside the message until the next error replaces both.
    thread_local std::u16string text;
    text = orvak::capi::Utf8ToUtf16(db->own_msg);
    return text.c_str();
  }
  const orvak::internal::InUse use(db->s->use);
  if (use.refused()) return kMisuse;
  const orvak::internal::Ptr_t p = ENGINE(sqlite3_errmsg16)(ModuleOf(db), HandleOf(db));
  if (p == 0) return nullptr;
  return orvak::capi::MemoryOf(db).Bytes(p, 2).data();
}

const char* sqlite3_errstr(int rc) { return orvak_native_errstr(rc); }

int sqlite3_error_offset(sqlite3* db) {
  if (!Usable(db)) return -1;
  MutexHold hold(db);
  if (db->own_error) return -1;
  const orvak::internal::InUse use(db->s->use);
  if (use.refused()) return -1;
  return static_cast<int>(ENGINE(sqlite3_error_offset)(ModuleOf(db), HandleOf(db)));
}

int sqlite3_set_errmsg(sqlite3* db, int errcode, const char* zErrMsg) {
  if (!Usable(db)) return SQLITE_MISUSE;
  MutexHold hold(db);
  orvak::capi::SetOwnError(db, errcode, zErrMsg);
  return SQLITE_OK;
}

int sqlite3_extended_result_codes(sqlite3* db, int onoff) {
  if (!Usable(db)) return SQLITE_MISUSE;
  MutexHold hold(db);
  db->mask = onoff ? 0xffffffff : 0xff;
  return SQLITE_OK;
}

void sqlite3_interrupt(sqlite3* db) {
  if (!Usable(db) || db->interrupt_flag == 0) return;
  auto* flag = reinterpret_cast<uint32_t*>(orvak::capi::MemoryOf(db).base() + HandleOf(db) +
                                           db->interrupt_flag);
  std::atomic_ref<uint32_t>(*flag).store(1, std::memory_order_relaxed);
}

int sqlite3_is_interrupted(sqlite3* db) {
  if (!Usable(db) || db->interrupt_flag == 0) return 0;
  auto* flag = reinterpret_cast<uint32_t*>(orvak::capi::MemoryOf(db).base() + HandleOf(db) +
                                           db->interrupt_flag);
  return std::atomic_ref<uint32_t>(*flag).load(std::memory_order_relaxed) != 0;
}

int sqlite3_busy_timeout(sqlite3* db, int ms) {
  return Call(db, [&] {
    db->busy = nullptr;
    return orvak::capi::Rc(db, db->conn->BusyTimeout(std::chrono::milliseconds(ms)));
  });
}

int sqlite3_busy_handler(sqlite3* db, int (*xBusy)(void*, int), void* arg) {
  return Call(db, [&] {
    db->busy = xBusy;
    db->busy_arg = arg;
    if (xBusy == nullptr) return orvak::capi::Rc(db, db->conn->BusyHandler({}));
    return orvak::capi::Rc(db, db->conn->BusyHandler([db](const orvak::Interrupt&, int count) {
      return db->busy != nullptr && db->busy(db->busy_arg, count) != 0;
    }));
  });
}

sqlite3_mutex* sqlite3_db_mutex(sqlite3* db) {
  if (db == nullptr || !db->serialized) return nullptr;
  return &db->mutex;
}

}  // extern "C"

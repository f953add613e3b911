// Online backup between two connections, run inside the destination's
// engine: the source is a second engine connection there, opened on the
// source's file or on a snapshot of it (see backup.h), and SQLite's own
// backup copies from it page by page.
#include "orvak/backup.h"

#include <cstring>
#include <string>

#include "base/fault.h"
#include "base/limits.h"
#include "driver/conn_state.h"
#include "engine/sqlite_abi.h"
#include "orvak/conn.h"
#include "orvak/vfs/vfs.h"

namespace orvak {

using internal::ConnAccess;
using internal::ConnState;
using internal::Ptr_t;

namespace {

// The name of the VFS that serves database schema of c; empty when the
// schema has no file.
std::string VfsNameOf(Conn& c, std::string_view schema) {
  // The file control writes the address of the schema's VFS structure into cell, and the name is a
  // second pointer read from inside it. The name comes back as a string because the address means
  // something only in this engine's memory, while Start needs the VFS in the destination's engine.
  ConnState& s = ConnAccess::State(c);
  internal::Memory& mem = s.wrp->memory();
  auto mark = s.arena.Take();
  const Ptr_t cell = s.arena.New(internal::PtrLen);
  // Cleared first, so that a call which writes nothing reads back as 0 and yields the empty name.
  mem.Write32(cell, 0);
  const Res_t rc = ENGINE(sqlite3_file_control)(s.wrp->Module(), s.handle, s.arena.String(schema),
                                                SQLITE_FCNTL_VFS_POINTER, cell);
  const Ptr_t vfs = mem.Read32(cell);
  if (rc != 0 || vfs == 0) return {};
  const Ptr_t name = mem.Read32(vfs + ORVAK_VFS_NAME);
  return name == 0 ? std::string() : mem.ReadString(name, internal::kMaxName);
}

// Whether the destination's engine can open the source's file by its name.
bool ReopenableByName(const std::string& vfs_name, const std::string& path) {
  // In-memory and temporary databases have no file name and go straight to the snapshot.
  if (path.empty()) return false;
  std::shared_ptr<vfs::VFS> v = vfs::Find(vfs_name);
  if (v == nullptr) return false;
  // A failed check counts the same as a missing file: Start then falls back to the snapshot.
  auto [exists, err] = v->Access(path, vfs::AccessFlag::EXISTS);
  return err.ok() && exists;
}

}  // namespace

// The two handles are addresses in dest's engine memory and work only through dest's module. The
// source Conn is not kept: after Start the copy reads from the second connection alone.
struct Backup::State {
  // Not owned. Conn's destructor finishes its backups, which sets backup to 0, so every method
  // tests backup before it touches dest.
  Conn* dest = nullptr;
  Ptr_t source = 0;  // the source's engine connection inside dest's engine
  Ptr_t backup = 0;  // sqlite3_backup; 0 once finished
  Error err;         // the first failed step
  // Both counts date from the last Step, and are 0 before the first.
  int remaining = 0;
  int page_count = 0;
};

Backup::Backup(std::unique_ptr<State> s) : s_(std::move(s)) {}

Backup::~Backup() {
  if (s_->backup == 0) return;
  // A destructor cannot return the in-use error that Finish would give, so it waits for the other
  // thread to leave.
  const internal::InUse use(ConnAccess::State(*s_->dest).use, internal::InUse::kWait);
  (void)Finish();
}

std::expected<std::unique_ptr<Backup>, Error> Backup::Start(Conn& dest,
                                                            std::string_view dest_schema, Conn& src,
                                                            std::string_view src_schema) {
  ConnState& d = ConnAccess::State(dest);
  if (d.handle == 0 || ConnAccess::State(src).handle == 0 || &dest == &src)
    return std::unexpected(ErrorCode::MISUSE);
  // Start reads the source in its own engine too.
  const internal::InUse dest_use(d.use);
  const internal::InUse src_use(ConnAccess::State(src).use);
  if (dest_use.refused() || src_use.refused()) return std::unexpected(internal::InUseError());
  internal::Wrapper& w = *d.wrp;
  internal::Memory& mem = w.memory();

  // The source is read in its own engine before anything is opened in the destination's, so a
  // failed Serialize can return with nothing to undo.
  const std::string path = src.Filename(src_schema);
  const std::string vfs_name = VfsNameOf(src, src_schema);
  const bool by_name = ReopenableByName(vfs_name, path);
  std::vector<uint8_t> snapshot;
  if (!by_name) {
    auto bytes = src.Serialize(src_schema);
    if (!bytes) return std::unexpected(bytes.error());
    snapshot = std::move(*bytes);
  }

  auto state = std::make_unique<State>();
  state->dest = &dest;
  auto mark = d.arena.Take();
  const Ptr_t cell = d.arena.New(internal::PtrLen);
  mem.Write32(cell, 0);
  // Clears a system error left by an earlier call, so that one found afterwards belongs to this
  // open.
  w.set_sys_error({});
  Res_t rc;
  if (by_name) {
    // Without SQLITE_OPEN_CREATE, a file that vanishes after the check makes the open fail instead
    // of leaving a new empty database to be copied.
    rc = ENGINE(sqlite3_open_v2)(w.Module(), d.arena.String(path), cell, SQLITE_OPEN_READWRITE,
                                 d.arena.String(vfs_name));
  } else {
    rc = ENGINE(sqlite3_open_v2)(w.Module(), d.arena.String(":memory:"), cell,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
  }
  // SQLite usually hands out a connection even when the open fails; it is read before rc is tested
  // so that fail can take its message and close it.
  state->source = mem.Read32(cell);
  // Builds the error before closing, since db may be the very connection that is about to go.
  auto fail = [&](Ptr_t db, Res_t code) {
    Error err = internal::errorFor(dest, db, code);
    if (state->source != 0) (void)ENGINE(sqlite3_close_v2)(w.Module(), state->source);
    return std::unexpected(err);
  };
  if (rc != 0) return fail(state->source, rc);
  if (!by_name) {
    // The engine owns the copy (FREEONCLOSE) and frees it on failure too.
    const Ptr_t p = w.New(snapshot.empty() ? 1 : snapshot.size());
    // An empty snapshot, such as that of an unused temp schema, still gets a one-byte allocation,
    // so p is a real address, and nothing is copied into it.
    if (!snapshot.empty())
      std::memcpy(mem.Bytes(p, snapshot.size()).data(), snapshot.data(), snapshot.size());
    // The size is passed twice, as the database's length and as the buffer's capacity; being
    // read-only, it needs no room to grow.
    rc = ENGINE(sqlite3_deserialize)(w.Module(), state->source, d.arena.String("main"), p,
                                     snapshot.size(), snapshot.size(),
                                     SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
    if (rc != 0) return fail(state->source, rc);
  }
  // The source side is "main" whatever src_schema was: the path or the snapshot was already taken
  // from that schema.
  state->backup = ENGINE(sqlite3_backup_init)(w.Module(), d.handle, d.arena.String(dest_schema),
                                              state->source, d.arena.String("main"));
  // SQLite records a failed init in the destination connection, so the code and message come from
  // d.handle, while fail still closes the source.
  if (state->backup == 0)
    return fail(d.handle,
                static_cast<Res_t>(ENGINE(sqlite3_extended_errcode)(w.Module(), d.handle)));
  std::unique_ptr<Backup> b(new Backup(std::move(state)));
  // The caller owns the Backup; this plain pointer makes Conn::Close answer BUSY and lets Conn's
  // destructor finish the backup first.
  d.backups.push_back(b.get());
  return b;
}

std::expected<bool, Error> Backup::Step(int pages) {
  if (s_->backup == 0) return std::unexpected(ErrorCode::MISUSE);
  ConnState& d = ConnAccess::State(*s_->dest);
  ORVAK_IN_USE(d, std::unexpected(internal::InUseError()));
  internal::Wrapper& w = *d.wrp;
  w.set_sys_error({});
  // Any negative count becomes -1, SQLite's request for all remaining pages: Step(-7) and Step(-1)
  // do the same.
  const Res_t rc =
      ENGINE(sqlite3_backup_step)(w.Module(), s_->backup, static_cast<u32>(pages < 0 ? -1 : pages));
  s_->remaining = static_cast<int32_t>(ENGINE(sqlite3_backup_remaining)(w.Module(), s_->backup));
  s_->page_count = static_cast<int32_t>(ENGINE(sqlite3_backup_pagecount)(w.Module(), s_->backup));
  if (rc == SQLITE_DONE) return true;
  if (rc == 0) return false;
  // The step's error is the backup's: the destination's message would
  // belong to an earlier statement.
  Error err = internal::errorFor(*s_->dest, 0, rc);
  // The low byte is the primary code: 261, an extended form of BUSY, gives 261 & 0xff = 5. BUSY
  // and LOCKED may pass when the step is repeated, so they are returned but not kept; the first
  // other error is kept for Finish.
  const int primary = rc & 0xff;
  if (primary != static_cast<int>(ErrorCode::BUSY) &&
      primary != static_cast<int>(ErrorCode::LOCKED) && s_->err.ok())
    s_->err = err;
  return std::unexpected(err);
}

int Backup::Remaining() const { return s_->remaining; }
int Backup::PageCount() const { return s_->page_count; }

Error Backup::Finish() {
  if (s_->backup == 0) return {};
  ConnState& d = ConnAccess::State(*s_->dest);
  ORVAK_IN_USE(d, internal::InUseError());
  internal::Wrapper& w = *d.wrp;
  // The backup goes before the source connection it reads from is closed.
  const Res_t rc = ENGINE(sqlite3_backup_finish)(w.Module(), s_->backup);
  // Marks the backup as finished: a second Finish returns success, Step returns MISUSE, and the
  // destructor does nothing.
  s_->backup = 0;
  (void)ENGINE(sqlite3_close_v2)(w.Module(), s_->source);
  s_->source = 0;
  // Conn's destructor calls Finish until this list is empty, so the entry must go whatever rc was.
  std::erase(d.backups, this);
  if (!s_->err.ok()) return s_->err;
  return internal::errorFor(*s_->dest, d.handle, rc);
}

// Any failed step ends the copy, BUSY and LOCKED included; a caller that wants to try again drives
// Start and Step itself.
Error BackupDatabase(Conn& dest, Conn& src, int pages_per_step,
                     const std::function<void(int, int)>& progress, std::string_view dest_schema,
                     std::string_view src_schema) {
  auto b = Backup::Start(dest, dest_schema, src, src_schema);
  if (!b) return b.error();
  while (true) {
    auto done = (*b)->Step(pages_per_step);
    if (!done) {
      (void)(*b)->Finish();
      return done.error();
    }
    // Called after the last step too, so the final report has 0 pages remaining.
    if (progress) progress((*b)->Remaining(), (*b)->PageCount());
    if (*done) break;
  }
  return (*b)->Finish();
}

}  // namespace orvak

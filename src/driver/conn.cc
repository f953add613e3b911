// Connections: opening with _pragma parameters and shared in-memory
// databases, closing, Exec and Prepare. Engine errors become error values in
// conn_error.cc.
#include "orvak/conn.h"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fault.h"
#include "base/limits.h"
#include "driver/conn_state.h"
#include "driver/ext.h"
#include "driver/stmt_state.h"
#include "driver/uri.h"
#include "engine/instance.h"
#include "engine/sqlite_abi.h"
#include "orvak/orvakvfs/orvakvfs.h"
#include "orvak/vfs/vfs.h"

namespace orvak {

using internal::ConnAccess;
using internal::ConnState;
using internal::Ptr_t;

namespace {

// The "invalid _pragma" error of an open, which unwraps to its cause.
Error InvalidPragma(Error cause) {
  std::string text = "sqlite3: invalid _pragma: " + cause.Text();
  return Error::Wrap(std::move(text), std::move(cause));
}

// Whether "PRAGMA " + value is one statement with no comment: no ";", "--"
// or "/*" outside quoted text, and no NUL, which would end the text early.
// Quotes are those of SQLite's tokenizer; one left open is the engine's
// syntax error.
bool OnePragma(std::string_view value) {
  char close = 0;  // the quote that ends the quoted text we are in
  for (size_t i = 0; i < value.size(); ++i) {
    const char ch = value[i];
    const char next = i + 1 < value.size() ? value[i + 1] : '\0';
    if (ch == '\0') return false;
    if (close != 0) {
      if (ch == close) close = 0;  // a doubled quote closes and reopens
      continue;
    }
    if (ch == '\'' || ch == '"' || ch == '`') close = ch;
    if (ch == '[') close = ']';
    if (ch == ';' || (ch == '-' && next == '-') || (ch == '/' && next == '*')) return false;
  }
  return true;
}

// The statement for every _pragma parameter of a "file:" URI, "PRAGMA v;",
// in order. A parameter that cannot be read, or whose value is not exactly
// one pragma, fails them all: a URI may come from outside, and it must not
// run more than pragmas, nor drop one without a word.
std::expected<std::vector<std::string>, Error> PragmasOf(std::string_view filename) {
  std::vector<std::string> pragmas;
  if (!filename.starts_with("file:")) return pragmas;
  for (const internal::URIParam& p : internal::ParseURIQuery(filename)) {
    if (p.key != "_pragma") continue;
    if (!p.value) {
      return std::unexpected(InvalidPragma(
          Error::Record({}, "cannot read \"" + std::string(p.pair) + "\"", "", Res_t{1})));
    }
    if (!OnePragma(*p.value)) {
      return std::unexpected(InvalidPragma(
          Error::Record({}, "not one pragma: \"" + std::string(p.pair) + "\"", "", Res_t{1})));
    }
    pragmas.push_back("PRAGMA " + *p.value + ";");
  }
  return pragmas;
}

// Whether the statement at the start of text prepares: the engine's loop
// in Exec does not tell a failure to prepare from one of running. Its own
// failure is not logged again.
bool PreparesNow(ConnState& s, std::string_view text) {
  internal::Memory& mem = s.wrp->memory();
  auto mark = s.arena.Take();
  const Ptr_t cell = s.arena.New(internal::PtrLen);
  const Ptr_t p = s.arena.String(text);
  mem.Write32(cell, 0);
  const Res_t rc =
      ENGINE(sqlite3_prepare_v3)(s.wrp->Module(), s.handle, p,
                                 static_cast<uint32_t>(text.size() + 1), PREPARE_DONT_LOG, cell, 0);
  if (const Ptr_t stmt = mem.Read32(cell); stmt != 0)
    (void)ENGINE(sqlite3_finalize)(s.wrp->Module(), stmt);
  s.wrp->set_sys_error({});
  return rc == 0;
}

// Exec while a transaction guard is active: the engine's loop over the
// statements (sqlite3_exec_host), here, so that each statement first notices
// a transaction that ended before it (see ConnState::guards). Errors are as
// Exec reports them otherwise.
Error ExecEach(Conn& c, ConnState& s, std::string_view sql) {
  internal::Memory& mem = s.wrp->memory();
  Z_engine_instance_t* m = s.wrp->Module();
  auto mark = s.arena.Take();
  const Ptr_t cells = s.arena.New(2 * internal::PtrLen);
  const Ptr_t text = s.arena.String(sql);
  const Ptr_t end = text + static_cast<Ptr_t>(sql.size());
  for (Ptr_t rest = text; rest < end;) {
    mem.Write64(cells, 0);
    s.wrp->set_sys_error({});
    const std::string_view here = sql.substr(rest - text);
    const Res_t rc = ENGINE(sqlite3_prepare_v3)(m, s.handle, rest, end - rest + 1, 0, cells,
                                                cells + internal::PtrLen);
    if (rc != 0) return internal::ErrorOf(c, rc, here);
    const Ptr_t stmt = mem.Read32(cells);
    const Ptr_t tail = mem.Read32(cells + internal::PtrLen);
    // Never from an intact engine: its tail lies past what it read and within
    // the text. Kept so that a damaged one cannot loop here.
    if (tail <= rest || tail > end) {  // nothing more to prepare
      if (stmt != 0) (void)ENGINE(sqlite3_finalize)(m, stmt);
      break;
    }
    rest = tail;
    if (stmt == 0) continue;  // blanks, a comment or a lone ";"
    internal::NoteTransactionEnd(s);
    while (ENGINE(sqlite3_step)(m, stmt) == SQLITE_ROW) {
    }
    // The step's error, if it had one.
    if (const Res_t frc = ENGINE(sqlite3_finalize)(m, stmt); frc != 0)
      return internal::ErrorOf(c, frc, here, internal::SqlTail::kPlacedOrWhole);
  }
  return {};
}

}  // namespace

Conn::Conn() : s_(std::make_unique<ConnState>()) { s_->self = this; }

Conn::~Conn() {
  if (s_ == nullptr) return;
  // Like every destructor of the driver, waits for another thread that is
  // inside the connection to leave.
  const internal::InUse use(s_->use, internal::InUse::kWait);
  // Statements left open would keep the engine from closing: finalize them
  // here, so the engine and its memory are never leaked.
  while (!s_->stmts.empty()) (void)s_->stmts.back()->Close();
  while (!s_->blobs.empty()) (void)s_->blobs.back()->Close();
  while (!s_->backups.empty()) (void)s_->backups.back()->Finish();
  (void)Close();
  if (s_->wrp != nullptr) (void)s_->wrp->Close();
  // Values and guards that outlive this object find no connection by its id.
  if (s_->id != 0) internal::DropConnSlot(s_->id);
}

std::expected<std::unique_ptr<Conn>, Error> Conn::Open(std::string_view filename) {
  return Open(filename, OpenOptions{});
}

// Open: the engine instance, the database, the pragmas and initialisers.
// An open that runs out of engine memory (a limit too small for the
// database or for an initialiser) fails with NOMEM: the engine and all it
// holds go with the connection as it unwinds.
std::expected<std::unique_ptr<Conn>, Error> Conn::Open(std::string_view filename,
                                                       const OpenOptions& options) try {
  if (Error err = options.interrupt.Reason()) return std::unexpected(err);
  if (options.memory_limit_pages < 0 || options.memory_limit_pages > internal::kMaxPages)
    return std::unexpected(Error::Wrap(
        "sqlite3: memory_limit_pages " + std::to_string(options.memory_limit_pages) +
            " is neither 0 (the default) nor 1 to " + std::to_string(internal::kMaxPages),
        ErrorCode::MISUSE));
  // The operating-system VFS is installed under "os" as it is made, before
  // main; naming it here keeps it in every program that opens a database.
  [[maybe_unused]] static const std::shared_ptr<vfs::VFS> os = vfs::OS();
  std::unique_ptr<Conn> c(new Conn());
  ConnState& s = *c->s_;
  s.interrupt = options.interrupt;
  auto w =
      internal::newWrapper(options.memory_limit_pages, filename, options.flags | OPEN_EXRESCODE);
  if (!w) return std::unexpected(w.error());
  s.wrp = std::move(*w);
  s.id = internal::AddConnSlot(&s);
  s.wrp->set_owner(&s);
  if (LogFunction logger = internal::DefaultLogger()) (void)c->ConfigLog(std::move(logger));
  s.arena = s.wrp->NewArena();

  // A shared in-memory database is a file of the shared VFS, which every
  // connection of the process that names it opens through its own engine.
  std::optional<internal::SharedMemoryOpen> shared =
      internal::SharedMemoryOpenOf(filename, options.flags, orvakvfs::kSharedMemoryVFS);
  if (shared) orvakvfs::RegisterSharedMemory();

  Error err;
  {
    auto mark = s.arena.Take();
    const Ptr_t cell = s.arena.New(internal::PtrLen);
    const Ptr_t name = s.arena.String(shared ? std::string_view(shared->uri) : filename);
    s.wrp->memory().Write32(cell, 0);
    const Res_t rc = internal::openDatabase(
        *s.wrp, name, cell, (shared ? shared->flags : options.flags) | OPEN_EXRESCODE);
    const Ptr_t h = s.wrp->memory().Read32(cell);
    err = internal::errorFor(*c, h, rc);
    if (err) {
      internal::closeDB(*c, h);
    } else {
      ENGINE(sqlite3_progress_handler_host)(s.wrp->Module(), h, 1000);
      auto pragmas = PragmasOf(filename);
      if (!pragmas) err = pragmas.error();
      for (size_t i = 0; !err && i < pragmas->size(); ++i) {
        const std::string& pragma = (*pragmas)[i];
        auto pragma_mark = s.arena.Take();
        const Ptr_t text = s.arena.String(pragma);
        const Ptr_t start = s.arena.New(internal::IntLen);
        const Res_t prc = ENGINE(sqlite3_exec_host)(s.wrp->Module(), h, text, start);
        if (Error perr = internal::errorFor(*c, h, prc, pragma)) err = InvalidPragma(perr);
      }
      if (err) {
        internal::closeDB(*c, h);
      } else {
        s.handle = h;
      }
    }
  }
  if (!err) err = internal::initExtensions(*c);
  if (err) {
    (void)c->Close();
    if (s.wrp != nullptr) (void)s.wrp->Close();
    return std::unexpected(err);
  }
  s.interrupt = Interrupt();
  return c;
} catch (const OutOfMemoryError&) {
  return std::unexpected(ErrorCode::NOMEM);
}

Error Conn::Close() {
  if (s_ == nullptr || s_->handle == 0) return {};
  ORVAK_IN_USE(*s_, internal::InUseError());
  // The engine refuses to close under an open blob itself, but not under a
  // backup into this connection, whose source lives in this engine.
  if (!s_->backups.empty()) return ErrorCode::BUSY;
  const Res_t rc = ENGINE(sqlite3_close)(s_->wrp->Module(), s_->handle);
  if (Error err = internal::ReportedErrorOf(*this, rc)) return err;
  s_->handle = 0;
  Error err = s_->wrp->Close();
  return err;
}

Error Conn::Exec(std::string_view sql) {
  if (s_->interrupt.Ended()) return ErrorCode::INTERRUPT;
  if (s_->handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*s_, internal::InUseError());
  if (s_->guards != 0) return ExecEach(*this, *s_, sql);
  auto mark = s_->arena.Take();
  const Ptr_t text = s_->arena.String(sql);
  const Ptr_t start = s_->arena.New(internal::IntLen);
  s_->wrp->set_sys_error({});
  const Res_t rc = ENGINE(sqlite3_exec_host)(s_->wrp->Module(), s_->handle, text, start);
  // The engine places an error within the statement that failed, which
  // starts at start.
  const std::string_view failed = sql.substr(s_->wrp->memory().Read32(start));
  Error err = internal::ErrorOf(*this, rc, failed);
  if (!err || !err.sql().empty()) return err;
  // Unplaced: an error of running the statement carries its text, as the
  // error of a Stmt's Step does; one of preparing it (the statement still
  // does not prepare) has no place to name.
  if (!err.Is(ErrorCode::INTERRUPT) && !PreparesNow(*s_, failed)) return err;
  return Error::Record(err.sys(), std::string(err.msg()), std::string(failed), err.code());
}

std::expected<Prepared, Error> Conn::Prepare(std::string_view sql) { return PrepareFlags(sql, 0); }

std::expected<Prepared, Error> Conn::PrepareFlags(std::string_view sql, uint32_t flags) {
  if (static_cast<int64_t>(sql.size()) > internal::kMaxLength)
    return std::unexpected(ErrorCode::TOOBIG);
  if (s_->interrupt.Ended()) return std::unexpected(ErrorCode::INTERRUPT);
  if (s_->handle == 0) return std::unexpected(ErrorCode::MISUSE);
  ORVAK_IN_USE(*s_, std::unexpected(internal::InUseError()));
  internal::Memory& mem = s_->wrp->memory();
  auto mark = s_->arena.Take();
  const Ptr_t cells = s_->arena.New(2 * internal::PtrLen);
  const Ptr_t text = s_->arena.String(sql);
  mem.Write64(cells, 0);
  s_->wrp->set_sys_error({});
  const Res_t rc =
      ENGINE(sqlite3_prepare_v3)(s_->wrp->Module(), s_->handle, text,
                                 static_cast<uint32_t>(sql.size() + 1), flags, cells, cells + 4);
  const Ptr_t stmt = mem.Read32(cells);
  const Ptr_t tail = mem.Read32(cells + 4);
  if (Error err = internal::ErrorOf(*this, rc, sql)) return std::unexpected(err);
  if (stmt == 0) return Prepared{};
  const size_t off = tail >= text ? std::min<size_t>(tail - text, sql.size()) : sql.size();
  Prepared p{internal::StmtState::Make(this, sql, stmt), sql.substr(off)};
  s_->stmts.push_back(p.stmt.get());
  return p;
}

namespace internal {

void closeDB(Conn& c, Ptr_t h) {
  ConnState& s = ConnAccess::State(c);
  const Res_t rc = ENGINE(sqlite3_close_v2)(s.wrp->Module(), h);
  if (Error err = errorFor(c, h, rc)) Fault(err.Text());
}

}  // namespace internal
}  // namespace orvak

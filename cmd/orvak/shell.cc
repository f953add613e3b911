// The input loop and statement runner.
//
// Lines are gathered until they hold a complete statement (sql_text.h) and
// then run as one text, statement by statement, each to its end before the
// next is prepared, as SQLite's shell does. A line that starts with '.' while
// nothing is gathered is a dot command. Every run arms a fresh cancellable
// context: Ctrl-C ends it, the engine stops at its next progress check, the
// statement fails with INTERRUPT and the session goes on with the next line.
#include "shell.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <sys/resource.h>

#include "dot_commands.h"
#include "output.h"
#include "sql_text.h"
#include "text_format.h"

namespace orvak::shell {
namespace {

constexpr std::string_view kPrompt = "orvak> ";
constexpr std::string_view kContinuation = "   ...> ";
constexpr std::string_view kBlanks = " \t\r\n\f\v";

// Like a URI's path: only the characters that end or escape one are encoded.
std::string UriPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
        out += hex;
      }
    } else {
      out += c;
    }
  }
  return out;
}

// The two lines under a parse error that show where it is: the statement
// with newlines as blanks (at most 78 characters, starting at most 50
// before the error) and an arrow at the place.
std::string ErrorContext(std::string_view stmt, size_t offset) {
  if (offset > 50) {
    size_t skip = offset - 50;
    while (skip < offset && (static_cast<unsigned char>(stmt[skip]) & 0xc0) == 0x80) ++skip;
    stmt.remove_prefix(skip);
    offset -= skip;
  }
  std::string text(stmt.substr(0, 78));
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  text.erase(text.find_last_not_of(' ') + 1);
  std::string arrow = offset < 25 ? std::string(offset, ' ') + "^--- error here"
                                  : std::string(offset - 14, ' ') + "error here ---^";
  return "  " + text + "\n  " + arrow + "\n";
}

// The fallback when the engine cannot format (once a Ctrl-C has
// interrupted it, in the instant a real is being printed): C's 17 digits
// read back too.
std::string Printf17(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

struct Times {
  std::chrono::steady_clock::time_point real;
  double user = 0, sys = 0;
  static Times Now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto secs = [](timeval tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return {std::chrono::steady_clock::now(), secs(ru.ru_utime), secs(ru.ru_stime)};
  }
};

}  // namespace

Shell::Shell(FILE* err, InterruptWatcher& watcher)
    : err_(err), watcher_(watcher), key_(std::make_shared<SealedKey>(watcher.notify_fd())) {}

Shell::~Shell() {
  CloseConn();
  if (out_ != stdout) std::fclose(out_);
}

void Shell::CloseConn() {
  real_format_.reset();
  if (conn_) {
    conn_->SetInterrupt({});
    (void)conn_->Close();
    conn_.reset();
  }
}

Error Shell::Open(std::string_view name, bool readonly, bool fresh) {
  CloseConn();
  const bool memory = name.empty() || name == ":memory:";
  if (fresh && !memory && !name.starts_with("file:")) {
    for (std::string_view suffix : {"", "-journal", "-wal", "-shm"})
      unlink((std::string(name) + std::string(suffix)).c_str());
  }
  std::string uri(memory ? ":memory:" : name);
  if (!memory && !vfs_.empty()) {
    if (!uri.starts_with("file:")) uri = "file:" + UriPath(uri);
    uri += (uri.find('?') == std::string::npos ? "?vfs=" : "&vfs=") + vfs_;
  }
  OpenOptions options;
  if (readonly) options.flags = OPEN_READONLY | OPEN_URI;
  auto c = Conn::Open(uri, options);
  Error err;
  if (c) {
    conn_ = std::move(*c);
    filename_ = memory ? "" : std::string(name);
    opened_vfs_ = memory ? "" : vfs_;
    opened_readonly_ = readonly;
  } else {
    err = c.error();
    auto mem = Conn::Open(":memory:");
    if (!mem) return mem.error();
    conn_ = std::move(*mem);
    filename_.clear();
    opened_vfs_.clear();
    opened_readonly_ = false;
  }
  key_->Opened(!memory && vfs_ == kSealedVfs, err);
  return err;
}

void Shell::ArmInterrupt() {
  Interrupt ctx = Interrupt::Cancellable();
  conn_->SetInterrupt(ctx);
  watcher_.Arm(std::move(ctx));
}

void Shell::Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), out_); }

void Shell::PrintError(std::string_view text) {
  std::fflush(out_);
  std::fwrite(text.data(), 1, text.size(), err_);
  if (!text.ends_with('\n')) std::fputc('\n', err_);
  std::fflush(err_);
}

std::string Shell::Message(const Error& err) {
  if (err.kind() == Error::Kind::kRecord && !err.msg().empty()) return std::string(err.msg());
  // The sealed VFS's reason (a wrong key, no key) says more than the
  // CANTOPEN that carries it.
  constexpr std::string_view kSealed = "sqlite3: sealed database: ";
  for (Error e = err; e; e = e.Unwrap()) {
    if (std::string text = e.Text(); text.starts_with(kSealed))
      return std::string(WithoutErrorPrefix(text));
  }
  return ErrorMessage(err);
}

Error Shell::SetOutput(std::string_view path, bool once) {
  FILE* f = stdout;
  if (!path.empty() && path != "stdout") {
    f = std::fopen(std::string(path).c_str(), "wb");
    if (f == nullptr) return Error::String("cannot open \"" + std::string(path) + "\"");
  }
  std::fflush(out_);
  if (out_ != stdout) std::fclose(out_);
  out_ = f;
  output_name_ = f == stdout ? "stdout" : std::string(path);
  once_ = once && f != stdout;
  once_fresh_ = once_;
  return {};
}

void Shell::EndOnceOutput() {
  std::fflush(out_);
  if (once_fresh_) {
    once_fresh_ = false;
  } else if (once_) {
    (void)SetOutput("", false);
  }
}

std::string Shell::FormatReal(double value) {
  if (std::isinf(value)) return value > 0 ? "1e999" : "-1e999";
  if (std::fabs(value) < 9.2e18 && value == std::trunc(value))
    return Format("{}.0", static_cast<int64_t>(value));
  // The engine's own printf, so that the digits are those of SQLite.
  if (!real_format_) {
    auto p = conn_->Prepare("SELECT printf('%!.20g', ?1)");
    if (!p) return Printf17(value);
    real_format_ = std::move(p->stmt);
  }
  std::string text;
  if (!real_format_->BindDouble(1, value) && real_format_->Step())
    text = real_format_->ColumnRawText(0);
  (void)real_format_->Reset();
  return text.empty() ? Printf17(value) : text;
}

std::expected<std::vector<std::vector<std::string>>, Error> Shell::Query(std::string_view sql) {
  auto p = conn_->Prepare(sql);
  if (!p) return std::unexpected(p.error());
  std::vector<std::vector<std::string>> rows;
  if (!p->stmt) return rows;
  Stmt& s = *p->stmt;
  while (s.Step()) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < s.ColumnCount(); ++i) row.emplace_back(s.ColumnRawText(i));
  }
  if (s.Err()) return std::unexpected(s.Err());
  return rows;
}

Error Shell::Exec(std::string_view sql) { return conn_->Exec(sql); }

void Shell::ReportSqlError(const Error& err, bool parse, std::string_view stmt, int line,
                           Source source) {
  const std::string msg = Message(err);
  std::string text;
  if (source == Source::kArgument) {
    text = parse ? "Error: in prepare, " + msg
                 : Format("Error: stepping, {} ({})", msg, static_cast<int>(err.Code()));
    if (argument_code_ == 0) argument_code_ = static_cast<int>(err.Code());
  } else {
    const std::string where = source == Source::kScript ? Format(" near line {}", line) : "";
    text = parse ? Format("Parse error{}: {}", where, msg)
                 : Format("Runtime error{}: {} ({})", where, msg, static_cast<int>(err.Code()));
  }
  text += '\n';
  const std::string_view tail = err.sql();
  if (parse && !tail.empty() && stmt.ends_with(tail))
    text += ErrorContext(stmt, stmt.size() - tail.size());
  PrintError(text);
}

bool Shell::RunSql(std::string_view sql, int first_line, Source source) {
  ArmInterrupt();
  // The timer and the change counts cover the whole text, as one input
  // line of several statements is one run for SQLite's shell.
  const Times start = Times::Now();
  std::string_view rest = sql;
  bool ok = true;
  while (!IsBlank(rest)) {
    const size_t lead = std::min(rest.find_first_not_of(kBlanks), rest.size());
    const size_t at = static_cast<size_t>(rest.data() - sql.data()) + lead;
    const int line = first_line + static_cast<int>(std::count(sql.begin(), sql.begin() + at, '\n'));
    const std::string_view stmt_text = rest.substr(lead);
    auto p = conn_->Prepare(rest);
    if (!p) {
      ReportSqlError(p.error(), true, stmt_text, line, source);
      ok = false;
      break;
    }
    if (!p->stmt) break;
    Error err = PrintRows(
        *p->stmt, settings_, [this](double v) { return FormatReal(v); }, out_);
    (void)p->stmt->Close();
    if (err) {
      ReportSqlError(err, false, stmt_text, line, source);
      ok = false;
      break;
    }
    rest = p->tail;
  }
  if (settings_.timer) {
    const Times end = Times::Now();
    char timing[128];
    std::snprintf(timing, sizeof timing, "Run Time: real %.3f user %.6f sys %.6f\n",
                  std::chrono::duration<double>(end.real - start.real).count(),
                  end.user - start.user, end.sys - start.sys);
    Print(timing);
  }
  if (ok && settings_.changes) {
    Print(Format("changes: {}   total_changes: {}\n", conn_->Changes(), conn_->TotalChanges()));
  }
  watcher_.Disarm();
  std::fflush(out_);
  return ok;
}

bool Shell::RunText(std::string_view text, Source source, int line) {
  bool ok;
  if (text.starts_with('.')) {
    ArmInterrupt();
    ok = RunDotCommand(*this, text);
    watcher_.Disarm();
  } else {
    ok = RunSql(text, line, source);
  }
  EndOnceOutput();
  watcher_.Drain();  // a Ctrl-C that stopped this run is spent
  if (!ok) failed_ = true;
  return ok;
}

bool Shell::Interrupted(Source source) {
  // Ctrl-C during a run stops a script; a terminal session goes on, and
  // the Ctrl-C does not count towards the three that end it.
  if (watcher_.Count() == 0) return false;
  if (source == Source::kScript) return true;
  watcher_.ResetCount();
  return false;
}

bool Shell::RunLines(LineReader& in, Source source) {
  std::string buffer;
  int buffer_line = 0;
  int lineno = 0;
  for (;;) {
    const Line l = in.Read(buffer.empty() ? kPrompt : kContinuation);
    if (l.kind == Line::kInterrupted) {
      // As in SQLite's shell: Ctrl-C abandons the line (and a statement in
      // progress), and the third one in a row ends the session.
      buffer.clear();
      std::fputs("\n", stdout);
      if (watcher_.Count() >= 3) {
        RequestQuit(1);
        return false;
      }
      continue;
    }
    if (l.kind == Line::kEnd) break;
    watcher_.ResetCount();
    ++lineno;
    if (buffer.empty()) {
      if (IsBlank(l.text)) continue;
      if (l.text.starts_with('.')) {
        if (!KeepOutOfHistory(l.text)) in.Remember(l.text);
        if (settings_.echo) Print(l.text + "\n");
        const bool ok = RunText(l.text, source, lineno);
        if (quit_requested() || (!ok && settings_.bail) || Interrupted(source)) return false;
        continue;
      }
      buffer_line = lineno;
    }
    buffer += l.text;
    buffer += '\n';
    if (IsComplete(buffer)) {
      in.Remember(std::string_view(buffer).substr(0, buffer.size() - 1));
      if (settings_.echo) Print(buffer);
      const bool ok = RunText(buffer, source, buffer_line);
      buffer.clear();
      if ((!ok && settings_.bail) || Interrupted(source)) return false;
    }
  }
  if (!IsBlank(buffer)) {
    if (settings_.echo) Print(buffer);
    if (!RunText(buffer, source, buffer_line) && settings_.bail) return false;
  }
  return true;
}

}  // namespace orvak::shell

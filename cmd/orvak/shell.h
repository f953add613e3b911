// The shell: one current database, the settings, the output, and the loop
// that turns input lines into dot commands and SQL statements.
#ifndef ORVAK_CMD_ORVAK_SHELL_H_
#define ORVAK_CMD_ORVAK_SHELL_H_

#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interrupt_watcher.h"
#include "line_reader.h"
#include "orvak/conn.h"
#include "sealed_key.h"
#include "settings.h"

namespace orvak::shell {

// Where input comes from decides how an error is reported: "Parse error: "
// on a terminal, "Parse error near line N: " in a script, "Error: in
// prepare, " for SQL given as an argument.
enum class Source { kTerminal, kScript, kArgument };

class Shell {
 public:
  // Errors go to err; the watcher turns Ctrl-C into cancelling what runs.
  Shell(FILE* err, InterruptWatcher& watcher);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Opens name as the current database through the VFS chosen by .vfs,
  // closing the one before. fresh removes an existing file first. On
  // failure the shell continues on a new in-memory database.
  Error Open(std::string_view name, bool readonly = false, bool fresh = false);

  // Closes the current database before its file is replaced; Open must
  // follow before anything else uses the shell.
  void CloseDatabase() { CloseConn(); }

  // Runs the lines of in to their end, a .quit, or the first error when
  // bail is set. False when the session must end (quit or bail).
  bool RunLines(LineReader& in, Source source);
  // Runs one dot command or SQL text as a whole. False on an error.
  bool RunText(std::string_view text, Source source, int line = 1);

  // A query's rows as text (NULL as empty), for the commands' own lookups.
  std::expected<std::vector<std::vector<std::string>>, Error> Query(std::string_view sql);
  // Runs SQL that returns no rows the user needs to see.
  Error Exec(std::string_view sql);

  // Writes to the current output, or to the error stream.
  void Print(std::string_view text);
  void PrintError(std::string_view text);
  // The engine's message of err, without the "sqlite3: " of orvak's texts.
  static std::string Message(const Error& err);

  // Sends the output to path ("" or "stdout" for standard output); once
  // restores standard output after the next command or statement.
  Error SetOutput(std::string_view path, bool once);
  std::string_view output_name() const { return output_name_; }

  // A double as an SQL literal that reads back as the same double.
  std::string FormatReal(double value);

  Settings& settings() { return settings_; }
  Conn& conn() { return *conn_; }
  const std::string& filename() const { return filename_; }
  std::string& vfs() { return vfs_; }
  // The VFS and the mode the current database was opened with ("" for the
  // operating system's, and for an in-memory database).
  const std::string& opened_vfs() const { return opened_vfs_; }
  bool opened_readonly() const { return opened_readonly_; }
  // The key for sealed databases; the sealed VFS's provider holds it weakly.
  SealedKey& key() { return *key_; }
  std::weak_ptr<SealedKey> weak_key() { return key_; }

  // Set by .quit; the session ends after the current command.
  void RequestQuit(int code) { quit_ = true, quit_code_ = code; }
  bool quit_requested() const { return quit_; }
  // The exit status so far: 1 after any error, or .quit's code.
  int exit_code() const { return quit_ ? quit_code_ : (failed_ ? 1 : 0); }
  // The code of the first failed statement given as an argument, as
  // SQLite's shell exits with it.
  int argument_code() const { return argument_code_; }

 private:
  // A fresh cancellable context, armed for Ctrl-C and given to the
  // connection; the context of an interrupted statement stays ended.
  void ArmInterrupt();
  bool RunSql(std::string_view sql, int first_line, Source source);
  void ReportSqlError(const Error& err, bool parse, std::string_view stmt, int line, Source source);
  void EndOnceOutput();
  // After a run: whether a Ctrl-C during it ends reading from source.
  bool Interrupted(Source source);
  void CloseConn();

  FILE* err_;
  InterruptWatcher& watcher_;
  Settings settings_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Stmt> real_format_;  // SELECT printf('%!.20g', ?1), cached
  std::string filename_;
  std::string vfs_;
  std::string opened_vfs_;
  bool opened_readonly_ = false;
  std::shared_ptr<SealedKey> key_;
  FILE* out_ = stdout;
  std::string output_name_ = "stdout";
  bool once_ = false;
  bool once_fresh_ = false;  // the .once that set once_ was the last command
  bool quit_ = false;
  int quit_code_ = 0;
  bool failed_ = false;
  int argument_code_ = 0;
};

}  // namespace orvak::shell

#endif  // ORVAK_CMD_ORVAK_SHELL_H_

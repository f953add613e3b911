// orvak's own commands: .vfs, .checksums and .integrity.
//
// .checksums rewrites the database with 8 reserved bytes per page (on) or
// none (off) through Conn::SetReserveBytes, whose VACUUM reads every page
// once. Verification is off for that read, so the same command also
// repairs a database whose checksums went stale because a program without
// the checksum wrapper (SQLite's own shell, say) wrote to it: every page is
// written again with a fresh checksum (on).
//
// Off cannot be a VACUUM: SQLite's VACUUM keeps the larger of the reserve
// asked for and the one the database has, so a reserve never shrinks in
// place. The database is rebuilt instead: its dump is loaded into a new file
// beside it (with the page size, auto-vacuum, user version, application id
// and journal mode carried over), which then replaces it. That needs a
// database file of the operating-system VFS that no other connection uses.

#include "dot_commands.h"
#include "dump.h"
#include "orvak/vfs/vfs.h"
#include "shell.h"
#include "text_format.h"

namespace orvak::shell {
namespace {

// The wrapper's pragma: "1" or "0", and never "1" for a database that has
// no checksums, whatever was asked.
std::expected<bool, Error> Verification(Shell& shell, std::string_view set = {}) {
  const std::string sql = set.empty() ? "PRAGMA checksum_verification"
                                      : "PRAGMA checksum_verification=" + std::string(set);
  auto rows = shell.Query(sql);
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty() && !(*rows)[0].empty() && (*rows)[0][0] == "1";
}

// The first value of a one-row pragma, or empty.
std::string PragmaValue(Shell& shell, std::string_view name) {
  auto rows = shell.Query("PRAGMA " + std::string(name));
  return rows && !rows->empty() && !(*rows)[0].empty() ? (*rows)[0][0] : "";
}

bool RebuildWithoutReserve(Shell& shell) {
  const std::string path = shell.filename();
  if (path.empty() || !shell.vfs().empty() || path.starts_with("file:")) {
    shell.PrintError("Error: checksums can be removed only from a database file of the \"os\" VFS");
    return false;
  }
  if (!shell.conn().GetAutocommit()) {
    shell.PrintError("Error: cannot remove checksums within a transaction");
    return false;
  }
  const std::string carried =
      Format("PRAGMA page_size={}; PRAGMA auto_vacuum={};", PragmaValue(shell, "page_size"),
             PragmaValue(shell, "auto_vacuum"));
  const std::string after =
      Format("PRAGMA user_version={}; PRAGMA application_id={}; PRAGMA journal_mode={};",
             PragmaValue(shell, "user_version"), PragmaValue(shell, "application_id"),
             PragmaValue(shell, "journal_mode"));
  const std::string fresh_path = path + "-rebuild";
  unlink(fresh_path.c_str());
  auto fresh = Conn::Open(fresh_path);
  if (!fresh) {
    shell.PrintError("Error: " + Shell::Message(fresh.error()));
    return false;
  }
  Error err = (*fresh)->Exec(carried);
  const bool dumped = Dump(shell, "", [&](std::string_view sql) {
    if (!err) err = (*fresh)->Exec(sql);
  });
  if (!err) err = (*fresh)->Exec(after);
  if (Error close = (*fresh)->Close(); !err) err = close;
  if (err || !dumped) {
    if (err) shell.PrintError("Error: " + Shell::Message(err));
    unlink(fresh_path.c_str());
    return false;
  }
  // The rebuilt file was just written beside the database: the reopen and
  // the rename fail only when the directory changes under the shell.
  shell.CloseDatabase();
  const bool moved = std::rename(fresh_path.c_str(), path.c_str()) == 0;
  if (Error open = shell.Open(path)) {
    shell.PrintError("Error: " + Shell::Message(open));
    return false;
  }
  if (!moved) {
    shell.PrintError("Error: cannot replace \"" + path + "\"");
    unlink(fresh_path.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool VfsCommand(Shell& shell, const Args& args) {
  if (args.size() > 2) {
    shell.PrintError("Usage: .vfs ?NAME?");
    return false;
  }
  if (args.size() == 2) {
    if (vfs::Find(args[1]) == nullptr) {
      shell.PrintError(Format("Error: no such VFS: \"{}\"", args[1]));
      return false;
    }
    shell.vfs() = args[1] == "os" ? "" : args[1];
    return true;
  }
  std::vector<std::string> names = {"os"};
  for (auto& n : vfs::Names()) names.push_back(std::move(n));
  std::string text;
  const std::string chosen = shell.vfs().empty() ? "os" : shell.vfs();
  for (const auto& n : names) text += (n == chosen ? "* " : "  ") + n + "\n";
  shell.Print(text);
  return true;
}

bool ChecksumsCommand(Shell& shell, const Args& args) {
  if (args.size() > 2) {
    shell.PrintError("Usage: .checksums ?on|off?");
    return false;
  }
  auto fail = [&shell](const Error& err) {
    shell.PrintError("Error: " + Shell::Message(err));
    return false;
  };
  // The wrapper learns whether the database has checksums from the first
  // header it sees go by: make it read one. With a stale checksum on page 1
  // this read fails, but the header probe before it has been seen, and
  // verification can then be turned off for the rewrite. A file that is no
  // database fails here too, and then there is nothing to answer or rewrite.
  if (auto probe = shell.Query("SELECT count(*) FROM sqlite_schema");
      !probe && probe.error().Is(ErrorCode::NOTADB)) {
    return fail(probe.error());
  }
  if (args.size() == 1) {
    auto verifying = Verification(shell);
    if (!verifying) return fail(verifying.error());
    auto present = Verification(shell, "ON");
    if (!present) return fail(present.error());
    if (!*verifying) (void)Verification(shell, "OFF");
    shell.Print(Format("checksums: {}\n", *present ? "on" : "off"));
    return true;
  }
  const std::string& word = args[1];
  if (word != "on" && word != "off") {
    shell.PrintError("Usage: .checksums ?on|off?");
    return false;
  }
  if (auto off = Verification(shell, "OFF"); !off) return fail(off.error());
  if (word == "on") {
    if (Error err = shell.conn().SetReserveBytes(8)) return fail(err);
    if (auto on = Verification(shell, "ON"); !on) return fail(on.error());
    return true;
  }
  auto present = Verification(shell, "ON");  // the answer with verification off is always 0
  if (!present) return fail(present.error());
  (void)Verification(shell, "OFF");
  if (!*present) return true;
  return RebuildWithoutReserve(shell);
}

bool IntegrityCommand(Shell& shell, const Args& args) {
  if (args.size() > 1) {
    shell.PrintError("Usage: .integrity");
    return false;
  }
  auto rows = shell.Query("PRAGMA integrity_check");
  if (!rows) {
    shell.PrintError("Error: " + Shell::Message(rows.error()));
    return false;
  }
  std::string text;
  for (const auto& row : *rows) text += row[0] + "\n";
  shell.Print(text);
  return rows->size() == 1 && (*rows)[0][0] == "ok";
}

}  // namespace orvak::shell

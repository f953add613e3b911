// orvak's own commands: .vfs, .checksums and .integrity.
//
// .checksums rebuilds the database with 8 reserved bytes per page (on) or
// none (off): VACUUM INTO a new file beside it, whose URI parameter
// "reserve" sets the new file's reserve either way, which then replaces the
// database. Verification is off for the read, so the same command also
// repairs a database whose checksums went stale because a program without
// the checksum wrapper (SQLite's own shell, say) wrote to it: every page is
// written again with a fresh checksum (on).
//
// Not a VACUUM in place: that never lowers a reserve, and it numbers anew
// the rowids of tables without an INTEGER PRIMARY KEY. VACUUM INTO keeps
// rowids, the text encoding, every table's rows (sqlite_stat1 and
// sqlite_stat4 among them) and the header's user version and application
// id; the page size and auto-vacuum setting are the database's. That needs
// a database file of the operating-system VFS that no other connection
// uses.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "host.h"
#include "orvak/vfs/vfs.h"
#include "sqlite3.h"
#include "text_format.h"

namespace orvak::shell {
namespace {

// The wrapper's pragma: "1" or "0", and never "1" for a database that has
// no checksums, whatever was asked.
std::expected<bool, std::string> Verification(Host& host, std::string_view set = {}) {
  const std::string sql = set.empty() ? "PRAGMA checksum_verification"
                                      : "PRAGMA checksum_verification=" + std::string(set);
  auto rows = host.Query(sql);
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty() && !(*rows)[0].empty() && (*rows)[0][0] == "1";
}

// The first value of a one-row pragma, or empty.
std::string PragmaValue(Host& host, std::string_view name) {
  auto rows = host.Query("PRAGMA " + std::string(name));
  return rows && !rows->empty() && !(*rows)[0].empty() ? (*rows)[0][0] : "";
}

// Makes the file at path, and its directory entry, durable: VACUUM INTO
// writes its output without syncing it.
bool SyncFileAndFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : path.substr(0, std::max<size_t>(slash, 1));
  bool ok = true;
  for (const std::string& p : {path, folder}) {
    const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ok = ok && fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
  }
  return ok;
}

bool RebuildWithReserve(Host& host, int reserve) {
  const std::string path = host.filename();
  if (path.empty() || !State().opened_vfs.empty() || path.starts_with("file:") ||
      path == ":memory:") {
    host.PrintError(
        "Error: checksums can be turned on or off only in a database file of the \"os\" VFS");
    return false;
  }
  if (!sqlite3_get_autocommit(host.db())) {
    host.PrintError("Error: cannot turn checksums on or off within a transaction");
    return false;
  }
  const bool wal = PragmaValue(host, "journal_mode") == "wal";
  const std::string fresh_path = path + "-rebuild";
  unlink(fresh_path.c_str());
  std::string into = "VACUUM INTO '";
  for (const char c : FileUri(fresh_path, Format("reserve={}", reserve))) {
    into += c == '\'' ? std::string("''") : std::string(1, c);
  }
  if (std::string err = host.Exec(into + "'"); !err.empty()) {
    host.PrintError("Error: " + err);
    unlink(fresh_path.c_str());
    return false;
  }
  if (!SyncFileAndFolder(fresh_path)) {
    host.PrintError("Error: cannot sync \"" + fresh_path + "\"");
    unlink(fresh_path.c_str());
    return false;
  }
  // The rebuilt file was just written beside the database: the reopen and
  // the rename fail only when the directory changes under the shell.
  host.Close();
  const bool moved = std::rename(fresh_path.c_str(), path.c_str()) == 0 && SyncFileAndFolder(path);
  if (!host.Reopen()) return false;  // the shell said why
  if (!moved) {
    host.PrintError("Error: cannot replace \"" + path + "\"");
    unlink(fresh_path.c_str());
    return false;
  }
  // VACUUM INTO writes a database in rollback mode.
  if (wal) (void)host.Exec("PRAGMA journal_mode=WAL");
  return true;
}

}  // namespace

bool VfsCommand(Host& host, const Args& args) {
  if (args.size() > 2) {
    host.PrintError("Usage: .vfs ?NAME?");
    return false;
  }
  if (args.size() == 2) {
    if (args[1] != "os" && vfs::Find(args[1]) == nullptr) {
      host.PrintError(Format("Error: no such VFS: \"{}\"", args[1]));
      return false;
    }
    State().vfs = args[1] == "os" ? "" : args[1];
    return true;
  }
  std::vector<std::string> names = {"os"};
  for (auto& n : vfs::Names()) names.push_back(std::move(n));
  std::string text;
  const std::string chosen = State().vfs.empty() ? "os" : State().vfs;
  for (const auto& n : names) text += (n == chosen ? "* " : "  ") + n + "\n";
  host.Print(text);
  return true;
}

bool ChecksumsCommand(Host& host, const Args& args) {
  if (args.size() > 2) {
    host.PrintError("Usage: .checksums ?on|off?");
    return false;
  }
  auto fail = [&host](const std::string& err) {
    host.PrintError("Error: " + err);
    return false;
  };
  // The wrapper learns whether the database has checksums from the first
  // header it sees go by: make it read one. With a stale checksum on page 1
  // this read fails, but the header probe before it has been seen, and
  // verification can then be turned off for the rewrite. A file that is no
  // database fails here too, and then there is nothing to answer or rewrite.
  if (auto probe = host.Query("SELECT count(*) FROM sqlite_schema");
      !probe && (host.ErrorCode() & 0xff) == SQLITE_NOTADB) {
    return fail(probe.error());
  }
  if (args.size() == 1) {
    auto verifying = Verification(host);
    if (!verifying) return fail(verifying.error());
    auto present = Verification(host, "ON");
    if (!present) return fail(present.error());
    if (!*verifying) (void)Verification(host, "OFF");
    host.Print(Format("checksums: {}\n", *present ? "on" : "off"));
    return true;
  }
  const std::string& word = args[1];
  if (word != "on" && word != "off") {
    host.PrintError("Usage: .checksums ?on|off?");
    return false;
  }
  if (auto off = Verification(host, "OFF"); !off) return fail(off.error());
  if (word == "off") {
    auto present = Verification(host, "ON");  // the answer with verification off is always 0
    if (!present) return fail(present.error());
    (void)Verification(host, "OFF");
    if (!*present) return true;
  }
  return RebuildWithReserve(host, word == "on" ? 8 : 0);
}

bool IntegrityCommand(Host& host, const Args& args) {
  if (args.size() > 1) {
    host.PrintError("Usage: .integrity");
    return false;
  }
  auto rows = host.Query("PRAGMA integrity_check");
  if (!rows) {
    host.PrintError("Error: " + rows.error());
    return false;
  }
  std::string text;
  for (const auto& row : *rows) text += row[0] + "\n";
  host.Print(text);
  return rows->size() == 1 && (*rows)[0][0] == "ok";
}

}  // namespace orvak::shell

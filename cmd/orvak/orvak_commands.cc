// orvak's own commands: .vfs, .checksums and .integrity.
//
// .checksums rewrites the database with 8 reserved bytes per page (on) or
// none (off) through Conn::SetReserveBytes, whose VACUUM reads every page
// once. Verification is off for that read, so the same command also
// repairs a database whose checksums went stale because a program without
// the checksum wrapper (SQLite's own shell, say) wrote to it: every page is
// written again with a fresh checksum.

#include "dot_commands.h"
#include "orvak/vfs/vfs.h"
#include "shell.h"
#include "text_format.h"

namespace orvak::shell {
namespace {

// The wrapper's pragma: "1" or "0", and never "1" for a database that has
// no checksums, whatever was asked.
std::expected<bool, Error> Verification(Shell& shell, std::string_view set = {}) {
  const std::string sql =
      set.empty() ? "PRAGMA checksum_verification" : "PRAGMA checksum_verification=" + std::string(set);
  auto rows = shell.Query(sql);
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty() && !(*rows)[0].empty() && (*rows)[0][0] == "1";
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
  // header it sees: read one.
  if (auto seen = shell.Query("SELECT count(*) FROM sqlite_schema"); !seen) return fail(seen.error());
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
  if (Error err = shell.conn().SetReserveBytes(word == "on" ? 8 : 0)) return fail(err);
  if (auto on = Verification(shell, "ON"); !on) return fail(on.error());
  return true;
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

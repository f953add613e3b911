// The commands of sealed databases: .key and .rekey.
//
// Neither takes a secret as an argument: it is typed on the terminal,
// without echo, or read from a key file given with --file. A script on
// standard input must name a key file, so that a secret never has to sit in
// the script (or in a pipe's history) beside the SQL. Their command lines,
// in any spelling, are kept out of the line editor's history
// (MentionsKeyCommand, which the line reader asks before it keeps a line).
//
// .rekey rewrites the database file with sealvfs::Rekey, which needs the
// database closed: the shell closes it, rekeys, and opens it again under
// the new key, or under the old one when the rekey failed.
#include <optional>
#include <string>
#include <utility>

#include "host.h"
#include "orvak/sealvfs/sealvfs.h"
#include "secret_input.h"
#include "sqlite3.h"
#include "text_format.h"

namespace orvak::shell {
namespace {

struct SecretArgs {
  std::string file;
  SecretKind kind = SecretKind::kPassphrase;
};

// --file FILE and --raw. Anything else is refused without being shown: it
// may be a secret typed where it does not belong.
std::optional<SecretArgs> ParseSecretArgs(Host& host, const Args& args) {
  SecretArgs out;
  for (size_t i = 1; i < args.size(); ++i) {
    if ((args[i] == "--file" || args[i] == "-file") && i + 1 < args.size() && out.file.empty()) {
      out.file = args[++i];
    } else if (args[i] == "--raw" || args[i] == "-raw") {
      out.kind = SecretKind::kRawKey;
    } else {
      host.PrintError(Format("Usage: {} ?--file FILE? ?--raw?", args[0]));
      host.PrintError(
          "The key is typed at its prompt or read from FILE, never given as an argument");
      return std::nullopt;
    }
  }
  return out;
}

// The secret of args: from the key file, or typed on the terminal, twice
// for a new one. Reports its own errors; nothing after a Ctrl-C.
std::optional<sealvfs::Secret> ReadSecret(Host& host, const Args& args, const SecretArgs& how,
                                          bool fresh) {
  auto fail = [&host](const NoSecret& no) -> std::optional<sealvfs::Secret> {
    if (!no.message.empty()) host.PrintError("Error: " + no.message);
    return std::nullopt;
  };
  if (!how.file.empty()) {
    auto secret = ReadSecretFromFile(how.file, how.kind);
    if (!secret) return fail(secret.error());
    return *secret;
  }
  if (!StdinIsTerminal()) {
    host.PrintError(Format(
        "Error: {} reads the key from a terminal; without one, name a key file: {} --file FILE",
        args[0], args[0]));
    return std::nullopt;
  }
  const bool raw = how.kind == SecretKind::kRawKey;
  const std::string noun = raw ? "key" : "passphrase";
  const std::string hint = raw ? " (64 hex digits): " : ": ";
  const std::string prompt = fresh ? "New " + noun + hint : (raw ? "Key" : "Passphrase") + hint;
  auto secret = ReadSecretFromTerminal(prompt, how.kind);
  if (!secret) return fail(secret.error());
  if (fresh) {
    auto again = ReadSecretFromTerminal("Repeat new " + noun + hint, how.kind);
    if (!again) return fail(again.error());
    if (!SameSecret(*secret, *again)) return fail({Format("the {}s do not match", noun)});
  }
  return *secret;
}

}  // namespace

bool KeyCommand(Host& host, const Args& args) {
  auto how = ParseSecretArgs(host, args);
  if (!how) return false;
  auto secret = ReadSecret(host, args, *how, false);
  if (!secret) return false;
  State().key->Set(*secret);
  return true;
}

bool RekeyCommand(Host& host, const Args& args) {
  auto how = ParseSecretArgs(host, args);
  if (!how) return false;
  sqlite3* db = host.db();
  const sealvfs::Secret* current = State().key->current();
  if (State().opened_vfs != kSealedVfs || current == nullptr) {
    host.PrintError(
        Format("Error: no sealed database is open (.vfs {} and .open FILE open one)", kSealedVfs));
    return false;
  }
  if (sqlite3_db_readonly(db, "main") == 1) {
    host.PrintError("Error: attempt to write a readonly database");
    return false;
  }
  if (!sqlite3_get_autocommit(db)) {
    host.PrintError("Error: cannot rekey within a transaction");
    return false;
  }
  auto path = host.Query("SELECT file FROM pragma_database_list WHERE name = 'main'");
  if (!path || path->empty() || (*path)[0][0].empty()) {
    host.PrintError("Error: " + (path ? std::string("no database file") : path.error()));
    return false;
  }
  auto next = ReadSecret(host, args, *how, true);
  if (!next) return false;

  const sealvfs::Secret old = *current;  // current goes with the database
  host.Close();
  const Error err = sealvfs::Rekey((*path)[0][0], old, *next);
  State().key->Set(err ? old : *next);
  std::string chosen = std::exchange(State().vfs, std::string(kSealedVfs));
  // The file this process just rewrote: only a change from outside fails
  // the open, which the shell reports.
  const bool reopened = host.Reopen();
  State().vfs = std::move(chosen);
  if (err) host.PrintError("Error: " + SealedMessage(err));
  return !err && reopened;
}

}  // namespace orvak::shell

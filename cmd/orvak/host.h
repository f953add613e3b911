// What orvak's own commands see of SQLite's shell (shell.c, edited by
// patch_shell.cmake): its database through SQLite's C API on orvak, its
// output, and the shell's state that is orvak's alone (the chosen VFS and
// the key of sealed databases).
#ifndef ORVAK_CMD_ORVAK_HOST_H_
#define ORVAK_CMD_ORVAK_HOST_H_

#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hook.h"
#include "orvak/error.h"
#include "sealed_key.h"

namespace orvak::shell {

using Args = std::vector<std::string>;
using Rows = std::vector<std::vector<std::string>>;

// The shell's state of orvak's, one per process.
struct HookState {
  std::string vfs;         // chosen for the next open; "" for the operating system's
  std::string opened_vfs;  // that the current database was opened with
  bool opened_ok = false;  // whether that open succeeded
  std::string open_error;  // why a sealed open failed, as the sealed VFS says it
  bool rawkey = false;     // -rawkey
  std::string keyfile;     // -keyfile
  std::shared_ptr<SealedKey> key = std::make_shared<SealedKey>();
};
HookState& State();

class Host {
 public:
  Host(const OrvakShellHost& host, FILE* out) : host_(host), out_(out) {}

  // The database, opened if it is not yet.
  sqlite3* db() { return host_.db(host_.shell); }
  // The database's name as the shell has it ("" for none).
  std::string filename() { return host_.filename(host_.shell); }
  void Close() { host_.close(host_.shell); }
  // Opens the shell's file again; false when it failed (the shell then has
  // a substitute in-memory database).
  bool Reopen();

  void Print(std::string_view text);
  void PrintError(std::string_view text);

  // A query's rows as text (NULL as empty), or SQLite's message.
  std::expected<Rows, std::string> Query(std::string_view sql);
  // Runs sql; SQLite's message when it fails, else "".
  std::string Exec(std::string_view sql);
  // The code of the database's last error.
  int ErrorCode();

 private:
  OrvakShellHost host_;
  FILE* out_;
};

// The URI of the file at path, with its query.
std::string FileUri(std::string_view path, std::string_view query);
// An error of the driver as SQLite's shell words its errors, without the
// driver's "sqlite3: " prefix; for a sealed database, the sealed VFS's
// reason (a wrong key, no key) rather than the code that carries it.
std::string SealedMessage(const Error& err);

bool VfsCommand(Host& host, const Args& args);
bool ChecksumsCommand(Host& host, const Args& args);
bool IntegrityCommand(Host& host, const Args& args);
bool KeyCommand(Host& host, const Args& args);
bool RekeyCommand(Host& host, const Args& args);

}  // namespace orvak::shell

#endif  // ORVAK_CMD_ORVAK_HOST_H_

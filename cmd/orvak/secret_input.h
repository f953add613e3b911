// Where the shell gets the secret of a sealed database: typed on the
// terminal without echo, or the first line of a key file. Never from an
// argument, and never through the line reader, so a secret reaches neither
// the history nor the screen.
#ifndef ORVAK_CMD_ORVAK_SECRET_INPUT_H_
#define ORVAK_CMD_ORVAK_SECRET_INPUT_H_

#include <expected>
#include <string>
#include <string_view>

#include "orvak/sealvfs/sealvfs.h"

namespace orvak::shell {

// A passphrase (for scrypt), or a 32-byte key written as 64 hex digits.
enum class SecretKind { kPassphrase, kRawKey };

// The outcome of reading a secret that gave none: a message for the user,
// or nothing to say (Ctrl-C, or the end of input at the prompt).
struct NoSecret {
  std::string message;
};

// Whether standard input is a terminal, the only place the shell reads a
// typed secret from.
bool StdinIsTerminal();

// Makes the process undumpable for the rest of its life (prctl
// PR_SET_DUMPABLE 0): no core file, and no process of the same user may
// attach to it or read its memory. Both readers below call it before they
// read a secret; it is never undone, because the rows of sealed databases
// and the keys the library holds stay in the shell's memory.
void KeepOutOfCoreFiles();

// Shows prompt on standard error and reads one line from the terminal on
// standard input with echo off (input typed ahead of the prompt, which the
// terminal has shown, is discarded). The terminal's settings come back on
// every way out. A Ctrl-C abandons the line: SIGINT is the prompt's while
// it waits, and the shell's handler is back afterwards.
std::expected<sealvfs::Secret, NoSecret> ReadSecretFromTerminal(std::string_view prompt,
                                                                SecretKind kind);

// The first line of the file at path, without its line end. A file that
// users other than its owner may access gets a warning on standard error.
std::expected<sealvfs::Secret, NoSecret> ReadSecretFromFile(const std::string& path,
                                                            SecretKind kind);

// Whether two secrets are the same bytes of the same kind.
bool SameSecret(const sealvfs::Secret& a, const sealvfs::Secret& b);

}  // namespace orvak::shell

#endif  // ORVAK_CMD_ORVAK_SECRET_INPUT_H_

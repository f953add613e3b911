// The shell's key for sealed databases: the one secret it gives the sealed
// VFS for every database that VFS opens, and the secret that opened the
// current database, which .rekey needs.
//
// The key comes from -keyfile, from .key, or, when a sealed database opens
// while no key is set and standard input is a terminal, from a prompt that
// reads it without echo. A key that fails to open the current database is
// forgotten, so that the next open asks again instead of failing the same
// way. Every copy is wiped when it goes (sealvfs::Secret).
#ifndef ORVAK_CMD_ORVAK_SEALED_KEY_H_
#define ORVAK_CMD_ORVAK_SEALED_KEY_H_

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvak/error.h"
#include "orvak/sealvfs/sealvfs.h"
#include "secret_input.h"

namespace orvak::shell {

// The name the shell registers the sealed VFS under.
inline constexpr std::string_view kSealedVfs = "sealed";

class SealedKey {
 public:
  // Registers the sealed VFS as kSealedVfs with a provider that asks key,
  // for as long as it lives.
  static void Register(std::weak_ptr<SealedKey> key);

  // The key of the sealed databases opened from now on; the one before is
  // wiped.
  void Set(const sealvfs::Secret& secret) { key_ = secret, refusal_.clear(); }
  bool is_set() const { return key_.has_value(); }
  // How the prompt of an open without a key reads one (-rawkey).
  void set_prompt_kind(SecretKind kind) { prompt_kind_ = kind; }

  // The provider's answer for the database at the full path database.
  std::expected<sealvfs::Secret, Error> ForOpen(std::string_view database);

  // After the shell opened its current database (sealed: through the
  // sealed VFS): whether it opened, or failed for a wrong key.
  void Opened(bool sealed, bool ok, bool wrong_key);
  // Why the provider gave no key at its last call ("" when it gave one).
  const std::string& last_refusal() const { return refusal_; }
  // The secret that opened the current database, when it is a sealed one.
  const sealvfs::Secret* current() const { return current_ ? &*current_ : nullptr; }
  // After the current database was rekeyed to next: its key, and the key.
  void Rekeyed(const sealvfs::Secret& next) { key_ = next, current_ = next; }

 private:
  SecretKind prompt_kind_ = SecretKind::kPassphrase;
  std::optional<sealvfs::Secret> key_;
  std::optional<sealvfs::Secret> current_;
  std::string refusal_;
};

// Whether a line of entry (a command, or the lines of a statement) is, or
// could be taken for, a key command (.key, .rekey), which must never reach
// the history: after any blanks, a dot and letters that in any case begin
// ".key" or ".rekey" with at least one letter (the shell takes a command's
// unique prefix, ".k" for .key) or begin with all of it (".keyabc", where
// a blank went missing), whatever follows them.
bool MentionsKeyCommand(std::string_view entry);

}  // namespace orvak::shell

#endif  // ORVAK_CMD_ORVAK_SEALED_KEY_H_

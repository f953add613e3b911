// The shell's key and the sealed VFS's provider, which hands out copies of
// it (see sealed_key.h).
#include "sealed_key.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace orvak::shell {

// The provider holds only a weak reference, so registering does not keep the key alive; each call
// locks it anew.
void SealedKey::Register(std::weak_ptr<SealedKey> key) {
  sealvfs::Register(kSealedVfs,
                    [key](std::string_view database) -> std::expected<sealvfs::Secret, Error> {
                      // The key goes with the shell, and so do its connections.
                      if (auto k = key.lock()) return k->ForOpen(database);
                      return std::unexpected(Error::String("sqlite3: sealed database: no key"));
                    });
}

std::expected<sealvfs::Secret, Error> SealedKey::ForOpen(std::string_view database) {
  // Cleared first, so that last_refusal() speaks of this call alone, even when a stored key
  // answers at once.
  refusal_.clear();
  if (key_) return *key_;
  if (!StdinIsTerminal()) {
    refusal_ = "sealed database: no key (give one with -keyfile FILE or .key --file FILE)";
    return std::unexpected(Error::String("sqlite3: " + refusal_));
  }
  const std::string prompt = prompt_kind_ == SecretKind::kRawKey
                                 ? "Key for " + std::string(database) + " (64 hex digits): "
                                 : "Passphrase for " + std::string(database) + ": ";
  auto typed = ReadSecretFromTerminal(prompt, prompt_kind_);
  if (!typed) {
    // A Ctrl-C or end of input at the prompt carries no message, so "no key" stands in.
    const std::string why = typed.error().message.empty() ? "no key" : typed.error().message;
    refusal_ = "sealed database: " + why;
    return std::unexpected(Error::String("sqlite3: " + refusal_));
  }
  // Kept for later opens, which then do not prompt; Opened() drops it if it proves wrong.
  key_ = *typed;
  return *key_;
}

void SealedKey::Opened(bool sealed, bool ok, bool wrong_key) {
  // Reset before anything else, so that a plain database or a failed open leaves no earlier secret
  // for .rekey.
  current_.reset();
  if (!sealed) return;
  if (ok) {
    // A copy: a later Set() changes key_ but not the secret the open database was opened with.
    current_ = key_;
  } else if (wrong_key) {
    // Other failures keep the key, since they do not show it to be wrong.
    key_.reset();
  }
}

namespace {

bool IsKeyCommandLine(std::string_view line) {
  const size_t dot = line.find_first_not_of(" \t\r\f\v");
  if (dot == std::string_view::npos || line[dot] != '.') return false;
  std::string word = ".";
  for (size_t i = dot + 1; i < line.size() && std::isalpha(static_cast<unsigned char>(line[i]));
       ++i) {
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
  }
  // A lone dot would count as a prefix of both names.
  if (word.size() < 2) return false;
  for (std::string_view name : {".key", ".rekey"}) {
    // ".re" passes the first test and ".keyabc" the second; ".read" fails both.
    if (name.starts_with(word) || std::string_view(word).starts_with(name)) return true;
  }
  return false;
}

}  // namespace

bool MentionsKeyCommand(std::string_view entry) {
  for (size_t start = 0; start <= entry.size();) {
    // Without a further newline, end is entry.size() and start then passes it, which ends the
    // loop.
    const size_t end = std::min(entry.find('\n', start), entry.size());
    if (IsKeyCommandLine(entry.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace orvak::shell

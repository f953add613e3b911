// Reading a secret. Every byte of it passes through one fixed buffer, which
// is wiped when it goes, so no growing string leaves copies behind in freed
// memory; Secret then holds (and wipes) its own copy.
//
// On the terminal the line is read in the terminal's line mode with echo
// off, as getpass does: the kernel edits the line (erase, kill) without
// showing it, and poll reports it once it is complete, so the wait can
// end at a Ctrl-C.
#include "secret_input.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include <sys/prctl.h>
#include <sys/stat.h>

namespace orvak::shell {
namespace {

// Longer lines are refused, not cut: a cut passphrase would seal a
// database under a secret the user never chose.
constexpr size_t kMaxLine = 1024;

struct lineBuffer {
  std::array<char, kMaxLine + 1> bytes{};
  size_t size = 0;
  ~lineBuffer() { explicit_bzero(bytes.data(), bytes.size()); }
  std::string_view line() const { return {bytes.data(), size}; }
};

std::expected<sealvfs::Secret, NoSecret> FromLine(std::string_view line, SecretKind kind,
                                                  std::string_view where) {
  if (kind == SecretKind::kPassphrase) {
    if (line.empty()) return std::unexpected(NoSecret{"empty passphrase" + std::string(where)});
    return sealvfs::Secret::Passphrase(line);
  }
  if (std::optional<sealvfs::Secret> key = sealvfs::Secret::HexKey(line)) return *std::move(key);
  return std::unexpected(NoSecret{"a raw key is 64 hex digits" + std::string(where)});
}

// Reads what is left of an overlong line, so that its tail is not taken
// for the shell's next input.
void SkipLine(int fd, lineBuffer& scratch) {
  for (;;) {
    const ssize_t n = read(fd, scratch.bytes.data(), scratch.bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::memchr(scratch.bytes.data(), '\n', static_cast<size_t>(n)) != nullptr)
      return;
  }
}

// Ctrl-C at a prompt: the shell's own handler would interrupt a statement
// (there is none) and count towards its exit, so while the prompt waits
// SIGINT only marks the wait as interrupted. It stays blocked but inside
// ppoll, which then returns with EINTR: no Ctrl-C is lost between a look
// at the mark and the wait.
volatile sig_atomic_t g_prompt_interrupted = 0;

void OnPromptSigint(int) { g_prompt_interrupted = 1; }

class PromptOwnsSigint {
 public:
  PromptOwnsSigint() {
    g_prompt_interrupted = 0;
    struct sigaction mine {};
    mine.sa_handler = OnPromptSigint;
    sigemptyset(&mine.sa_mask);
    sigaction(SIGINT, &mine, &saved_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &unblocked_);
    sigdelset(&unblocked_, SIGINT);
  }
  ~PromptOwnsSigint() {
    sigprocmask(SIG_SETMASK, &unblocked_, nullptr);
    sigaction(SIGINT, &saved_, nullptr);
  }
  // The mask for ppoll: SIGINT delivered while it waits.
  const sigset_t* waiting_mask() const { return &unblocked_; }
  PromptOwnsSigint(const PromptOwnsSigint&) = delete;
  PromptOwnsSigint& operator=(const PromptOwnsSigint&) = delete;

 private:
  struct sigaction saved_ {};
  sigset_t unblocked_{};
};

}  // namespace

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

void KeepOutOfCoreFiles() { (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

std::expected<sealvfs::Secret, NoSecret> ReadSecretFromTerminal(std::string_view prompt,
                                                                SecretKind kind) {
  KeepOutOfCoreFiles();
  PromptOwnsSigint sigint;
  const int fd = STDIN_FILENO;
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return std::unexpected(NoSecret{"standard input is no terminal"});
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  quiet.c_lflag |= ICANON | ISIG;
  // Echo goes off before the prompt shows, so that nothing typed after the
  // prompt is ever echoed.
  // (Only a terminal gone since tcgetattr refuses.)
  if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0)
    return std::unexpected(NoSecret{"cannot turn the terminal's echo off"});
  std::fflush(stdout);
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);

  lineBuffer buf;
  bool complete = false, too_long = false, interrupted = false;
  while (!complete) {
    pollfd fds[1] = {{fd, POLLIN, 0}};
    const int ready = g_prompt_interrupted != 0 ? 0 : ppoll(fds, 1, nullptr, sigint.waiting_mask());
    if (g_prompt_interrupted != 0) {
      interrupted = true;
      break;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = read(fd, buf.bytes.data() + buf.size, buf.bytes.size() - buf.size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end of input (Ctrl-D) or a dead terminal
    const char* nl = static_cast<const char*>(
        std::memchr(buf.bytes.data() + buf.size, '\n', static_cast<size_t>(n)));
    buf.size += static_cast<size_t>(n);
    if (nl != nullptr) {
      buf.size = static_cast<size_t>(nl - buf.bytes.data());
      complete = true;
    } else if (buf.size == buf.bytes.size()) {
      lineBuffer scratch;
      SkipLine(fd, scratch);
      too_long = true;
      break;
    }
  }
  (void)tcsetattr(fd, TCSANOW, &saved);
  std::fputs("\n", stderr);
  std::fflush(stderr);
  if (too_long) return std::unexpected(NoSecret{"the line is too long"});
  if (interrupted || !complete) return std::unexpected(NoSecret{});
  if (buf.size > 0 && buf.bytes[buf.size - 1] == '\r') --buf.size;
  return FromLine(buf.line(), kind, "");
}

std::expected<sealvfs::Secret, NoSecret> ReadSecretFromFile(const std::string& path,
                                                            SecretKind kind) {
  KeepOutOfCoreFiles();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(NoSecret{"cannot open key file \"" + path + "\""});
  // As ssh does with a private key: a key file other users may read (or
  // replace) is a key they may have; say so, and go on.
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    std::fprintf(stderr,
                 "Warning: key file \"%s\" is accessible by other users (mode %04o); keep it "
                 "to yourself (chmod 600)\n",
                 path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
  }
  lineBuffer buf;
  const char* nl = nullptr;
  bool failed = false;
  while (nl == nullptr && buf.size < buf.bytes.size()) {
    const ssize_t n = read(fd, buf.bytes.data() + buf.size, buf.bytes.size() - buf.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    nl = static_cast<const char*>(
        std::memchr(buf.bytes.data() + buf.size, '\n', static_cast<size_t>(n)));
    buf.size += static_cast<size_t>(n);
  }
  close(fd);
  if (failed) return std::unexpected(NoSecret{"cannot read key file \"" + path + "\""});
  if (nl != nullptr) {
    buf.size = static_cast<size_t>(nl - buf.bytes.data());
  } else if (buf.size == buf.bytes.size()) {
    return std::unexpected(NoSecret{"the first line of key file \"" + path + "\" is too long"});
  }
  if (buf.size > 0 && buf.bytes[buf.size - 1] == '\r') --buf.size;
  return FromLine(buf.line(), kind, " in key file \"" + path + "\"");
}

bool SameSecret(const sealvfs::Secret& a, const sealvfs::Secret& b) {
  return a.is_passphrase() == b.is_passphrase() && std::ranges::equal(a.bytes(), b.bytes());
}

}  // namespace orvak::shell

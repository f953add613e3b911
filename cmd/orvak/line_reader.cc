// Line readers. The terminal reader uses libedit (BSD licence, so it can
// ship with a library project; GNU readline is GPL). libedit reads its keys
// through the reader's own function, which waits on the terminal and on the
// interrupt descriptor at once: a Ctrl-C while a line is being typed makes
// that function fail, el_gets returns no line, and the reader reports the
// line as interrupted after putting the terminal back in order. Waiting on
// both in one poll leaves no moment in which a Ctrl-C could slip by.
#include "line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

#include "sealed_key.h"

#ifdef ORVAK_HAVE_LIBEDIT
#include <histedit.h>
#endif

namespace orvak::shell {
namespace {

// Reads with getline; a read cut short by a signal is simply retried.
Line ReadLine(FILE* in) {
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  do {
    errno = 0;
    clearerr(in);
    n = getline(&buf, &cap, in);
  } while (n < 0 && errno == EINTR);
  Line line;
  if (n >= 0) {
    line.kind = Line::kText;
    line.text.assign(buf, static_cast<size_t>(n));
    if (!line.text.empty() && line.text.back() == '\n') line.text.pop_back();
  }
  std::free(buf);
  return line;
}

class fileLineReader final : public LineReader {
 public:
  explicit fileLineReader(FILE* in) : in_(in) {}
  Line Read(std::string_view /*prompt*/) override { return ReadLine(in_); }

 private:
  FILE* in_;
};

#ifdef ORVAK_HAVE_LIBEDIT

class editLineReader final : public LineReader {
 public:
  editLineReader(FILE* in, FILE* out, std::string history_file, int interrupt_fd)
      : history_file_(std::move(history_file)), in_fd_(fileno(in)), interrupt_fd_(interrupt_fd) {
    el_ = el_init("orvak", in, out, stderr);
    hist_ = history_init();
    HistEvent ev;
    history(hist_, &ev, H_SETSIZE, 1000);
    history(hist_, &ev, H_SETUNIQUE, 1);
    if (!history_file_.empty()) {
      history(hist_, &ev, H_LOAD, history_file_.c_str());
      ForgetKeyCommands();
    }
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_HIST, history, hist_);
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_PROMPT, &editLineReader::Prompt);
    el_set(el_, EL_GETCFN, &editLineReader::GetChar);
  }

  ~editLineReader() override {
    HistEvent ev;
    if (!history_file_.empty()) history(hist_, &ev, H_SAVE, history_file_.c_str());
    el_end(el_);
    history_end(hist_);
  }

  Line Read(std::string_view prompt) override {
    prompt_ = prompt;
    interrupted_ = false;
    int count = 0;
    const char* text = el_gets(el_, &count);
    Line line;
    if (text == nullptr) {
      if (interrupted_) {
        el_reset(el_);
        line.kind = Line::kInterrupted;
      }
      return line;
    }
    line.kind = Line::kText;
    line.text.assign(text, static_cast<size_t>(count));
    while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\r'))
      line.text.pop_back();
    return line;
  }

  void Remember(std::string_view entry) override {
    if (entry.empty() || MentionsKeyCommand(entry)) return;
    HistEvent ev;
    history(hist_, &ev, H_ENTER, std::string(entry).c_str());
  }

 private:
  // Drops key commands from the loaded history (a file written before they
  // were kept out in every spelling), so they are not saved again.
  void ForgetKeyCommands() {
    HistEvent ev;
    std::vector<std::string> kept;
    bool dropped = false;
    for (int r = history(hist_, &ev, H_LAST); r != -1; r = history(hist_, &ev, H_PREV)) {
      if (MentionsKeyCommand(ev.str)) {
        dropped = true;
      } else {
        kept.emplace_back(ev.str);
      }
    }
    if (!dropped) return;
    history(hist_, &ev, H_CLEAR);
    for (std::string& entry : kept) {
      while (!entry.empty() && entry.back() == '\n') entry.pop_back();
      history(hist_, &ev, H_ENTER, entry.c_str());
    }
  }

  static char* Prompt(EditLine* el) {
    void* self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    return static_cast<editLineReader*>(self)->prompt_.data();
  }

  // One key for libedit: 1 with the key, 0 at the end of input, -1 on an
  // error or a Ctrl-C (interrupted_ tells which).
  static int GetChar(EditLine* el, wchar_t* key) {
    void* data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    auto* self = static_cast<editLineReader*>(data);
    std::mbstate_t state{};
    for (;;) {
      pollfd fds[2] = {{self->in_fd_, POLLIN, 0}, {self->interrupt_fd_, POLLIN, 0}};
      if (poll(fds, self->interrupt_fd_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (self->interrupt_fd_ >= 0 && (fds[1].revents & POLLIN) != 0) {
        char buf[64];
        while (read(self->interrupt_fd_, buf, sizeof buf) > 0) {
        }
        self->interrupted_ = true;
        return -1;
      }
      if (fds[0].revents == 0) continue;
      char c;
      const ssize_t n = read(self->in_fd_, &c, 1);
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      const size_t r = std::mbrtowc(key, &c, 1, &state);
      if (r == static_cast<size_t>(-2)) continue;  // more bytes of this character
      if (r == static_cast<size_t>(-1)) *key = static_cast<unsigned char>(c);
      return 1;
    }
  }

  std::string history_file_;
  int in_fd_;
  int interrupt_fd_;
  bool interrupted_ = false;
  std::string prompt_;
  EditLine* el_ = nullptr;
  History* hist_ = nullptr;
};

#else

class promptLineReader final : public LineReader {
 public:
  promptLineReader(FILE* in, FILE* out) : in_(in), out_(out) {}
  Line Read(std::string_view prompt) override {
    std::fwrite(prompt.data(), 1, prompt.size(), out_);
    std::fflush(out_);
    return ReadLine(in_);
  }

 private:
  FILE* in_;
  FILE* out_;
};

#endif

}  // namespace

std::unique_ptr<LineReader> FileLineReader(FILE* in) {
  return std::make_unique<fileLineReader>(in);
}

std::unique_ptr<LineReader> TerminalLineReader(FILE* in, FILE* out, std::string history_file,
                                               int interrupt_fd) {
#ifdef ORVAK_HAVE_LIBEDIT
  return std::make_unique<editLineReader>(in, out, std::move(history_file), interrupt_fd);
#else
  (void)history_file;
  (void)interrupt_fd;
  return std::make_unique<promptLineReader>(in, out);
#endif
}

}  // namespace orvak::shell

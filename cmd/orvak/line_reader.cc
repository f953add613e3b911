// Line readers. The terminal reader uses libedit (BSD licence, so it can
// ship with a library project; GNU readline is GPL). A Ctrl-C while a line
// is being typed reaches the shell's SIGINT handler, which is installed
// without SA_RESTART: the read under el_gets fails with EINTR, el_gets
// returns no line, and the reader reports the line as interrupted after
// putting the terminal back in order.
#include "line_reader.h"

#include <cerrno>
#include <cstring>
#include <utility>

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
  editLineReader(FILE* in, FILE* out, std::string history_file)
      : history_file_(std::move(history_file)) {
    el_ = el_init("orvak", in, out, stderr);
    hist_ = history_init();
    HistEvent ev;
    history(hist_, &ev, H_SETSIZE, 1000);
    history(hist_, &ev, H_SETUNIQUE, 1);
    if (!history_file_.empty()) history(hist_, &ev, H_LOAD, history_file_.c_str());
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_HIST, history, hist_);
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_PROMPT, &editLineReader::Prompt);
  }

  ~editLineReader() override {
    HistEvent ev;
    if (!history_file_.empty()) history(hist_, &ev, H_SAVE, history_file_.c_str());
    el_end(el_);
    history_end(hist_);
  }

  Line Read(std::string_view prompt) override {
    prompt_ = prompt;
    int count = 0;
    errno = 0;
    const char* text = el_gets(el_, &count);
    Line line;
    if (text == nullptr) {
      if (count < 0 && errno == EINTR) {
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
    if (entry.empty()) return;
    HistEvent ev;
    history(hist_, &ev, H_ENTER, std::string(entry).c_str());
  }

 private:
  static char* Prompt(EditLine* el) {
    void* self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    return static_cast<editLineReader*>(self)->prompt_.data();
  }

  std::string history_file_;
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

std::unique_ptr<LineReader> TerminalLineReader(FILE* in, FILE* out, std::string history_file) {
#ifdef ORVAK_HAVE_LIBEDIT
  return std::make_unique<editLineReader>(in, out, std::move(history_file));
#else
  (void)history_file;
  return std::make_unique<promptLineReader>(in, out);
#endif
}

}  // namespace orvak::shell

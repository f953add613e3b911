// Where the shell's input lines come from: a file or pipe read as it is, or
// a terminal with line editing and history (libedit).
#ifndef ORVAK_CMD_ORVAK_LINE_READER_H_
#define ORVAK_CMD_ORVAK_LINE_READER_H_

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace orvak::shell {

struct Line {
  enum Kind { kText, kEnd, kInterrupted };
  Kind kind = kEnd;
  std::string text;  // without its newline
};

class LineReader {
 public:
  virtual ~LineReader() = default;
  // The next line, after showing prompt where the reader has a terminal.
  // kInterrupted: Ctrl-C while the line was being typed; the line is gone.
  virtual Line Read(std::string_view prompt) = 0;
  // Adds a finished entry (a command or a whole statement) to the history.
  virtual void Remember(std::string_view /*entry*/) {}
};

// Lines of in, which the reader does not close. No prompts.
std::unique_ptr<LineReader> FileLineReader(FILE* in);

// Lines typed on the terminal of in, echoed and edited on out, with the
// history kept in history_file (none when empty) across sessions. While it
// waits for a key, interrupt_fd becoming readable (a Ctrl-C, see
// InterruptWatcher) abandons the line; the reader empties it. Without
// libedit in the build, a plain reader that prints the prompts.
std::unique_ptr<LineReader> TerminalLineReader(FILE* in, FILE* out, std::string history_file,
                                               int interrupt_fd);

}  // namespace orvak::shell

#endif  // ORVAK_CMD_ORVAK_LINE_READER_H_

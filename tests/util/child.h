// Child processes for tests that need a second process: a forked copy of the
// test running a function, or another program (such as the sqlite3 shell).
//
// A forked child runs body and exits with its result without returning into
// the test framework; an exception or a failed gtest assertion inside it only
// shows as a non-zero exit status, so bodies report through their result.
#ifndef ORVAK_TESTS_UTIL_CHILD_H_
#define ORVAK_TESTS_UTIL_CHILD_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace orvak::testing {

class Child {
 public:
  // Forks; the child runs body and _exits with its value.
  static Child Fork(const std::function<int()>& body);
  // Runs argv[0] (searched in PATH) with argv; stdin_text is written to its
  // standard input (then closed); its standard output is collected by Wait.
  static Child Exec(const std::vector<std::string>& argv, const std::string& stdin_text = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();  // kills and reaps a child that was not waited for

  pid_t pid() const { return pid_; }
  // Waits for the exit; returns the exit status, or 128 + signal.
  int Wait();
  // Standard output of an Exec child, complete after Wait.
  const std::string& output() const { return output_; }
  // Sends sig.
  void Kill(int sig);

 private:
  Child() = default;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
};

// Runs a program to its end: its exit status and standard output.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& stdin_text = {});

// Whether a program can be found in PATH.
bool HaveProgram(const std::string& name);

}  // namespace orvak::testing

#endif  // ORVAK_TESTS_UTIL_CHILD_H_

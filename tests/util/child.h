// Child processes for tests that need a second process: a forked copy of the
// test running a function, or another program (such as the sqlite3 shell).
//
// A forked child runs body and exits with its result without returning into
// the test framework; an exception or a failed gtest assertion inside it only
// shows as a non-zero exit status, so bodies report through their result.
//
// Every wait here is bounded: a child still running at the limit is killed
// and its wait answers kTimedOut.
#ifndef ORVAK_TESTS_UTIL_CHILD_H_
#define ORVAK_TESTS_UTIL_CHILD_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace orvak::testing {

// How long a wait lasts by default: far longer than any child of a test
// needs, and well within the test's own time limit.
inline constexpr std::chrono::milliseconds kChildLimit = std::chrono::minutes(2);

class Child {
 public:
  // What Wait answers for a child that was still running at the limit.
  static constexpr int kTimedOut = -2;

  // Forks; the child runs body and _exits with its value.
  static Child Fork(const std::function<int()>& body);
  // Runs argv[0] (searched in PATH) with argv; stdin_text is written to its
  // standard input (then closed) while it runs, and what it leaves unread
  // when it exits is dropped; its standard output is collected by Wait.
  static Child Exec(const std::vector<std::string>& argv, const std::string& stdin_text = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();  // kills and reaps a child that was not waited for

  pid_t pid() const { return pid_; }
  // Waits up to limit for the exit; returns the exit status, 128 + signal,
  // or kTimedOut (the child is then killed).
  int Wait(std::chrono::milliseconds limit = kChildLimit);
  // Standard output of an Exec child, complete after Wait.
  const std::string& output() const { return output_; }
  // Sends sig.
  void Kill(int sig);

 private:
  Child() = default;
  void Release();      // kills, reaps and joins what is left
  void StopFeeding();  // the child is gone: whatever it did not read is dropped

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::thread feeder_;  // writes an Exec child's standard input
  std::shared_ptr<std::atomic<bool>> stop_feeding_;
  std::string output_;
};

// Runs a program to its end: its exit status (Child::kTimedOut when it ran
// past limit) and standard output.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& stdin_text = {},
                     std::chrono::milliseconds limit = kChildLimit);

// Whether a program can be found in PATH.
bool HaveProgram(const std::string& name);

}  // namespace orvak::testing

#endif  // ORVAK_TESTS_UTIL_CHILD_H_

// A program run as a test's child: arguments, standard input from a text,
// and its outputs collected from files in the test's directory.
#ifndef ORVAK_TESTS_UTIL_PROGRAM_H_
#define ORVAK_TESTS_UTIL_PROGRAM_H_

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "util/temp_dir.h"

namespace orvak::testing {

struct Ran {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// Starts program (looked up on PATH) with args in dir, its working
// directory and, when home, its HOME (else HOME and ORVAK_HISTORY are
// unset), input on standard input, its outputs into dir's .stdout and
// .stderr.
pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input, const TempDir& dir, bool home = true);

// Waits for the program's end, for two minutes at most: one still running
// then is killed, and the test fails.
Ran FinishProgram(pid_t pid, const TempDir& dir);

inline Ran RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input, const TempDir& dir) {
  return FinishProgram(StartProgram(program, args, input, dir), dir);
}

// One scripted run of a program: arguments, standard input, and everything
// expected of it.
struct ProgramCase {
  const char* what;
  std::vector<std::string> args;
  std::string input;
  std::string out;
  std::string err;
  int status;
};

// Runs program for each case, in a directory of its own that setup, when
// given, adds files to, and expects the case's outputs and status.
void RunProgramCases(const std::string& program, const std::vector<ProgramCase>& cases,
                     const std::function<void(const TempDir&)>& setup = nullptr);

}  // namespace orvak::testing

#endif  // ORVAK_TESTS_UTIL_PROGRAM_H_

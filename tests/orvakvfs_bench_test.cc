// The benchmark command: its procedure in this process, and the built
// command as a child process.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "orvak/orvakvfs/orvakvfs.h"
#include "util/temp_dir.h"
#include "workload.h"

namespace orvak::bench_cmd {
namespace {

const std::regex kResultLine(
    "native block-vfs \\(raw\\)     insert= *[1-9][0-9]* rows/s   point_sel= *[1-9][0-9]* q/s\n");

std::string Capture(const std::function<void(std::FILE*)>& fn) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  fn(out);
  std::fclose(out);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST(BenchWorkload, KeysAndEmails) {
  const struct { int i, key; } keys[] = {{0, 1}, {1, 8}, {2857, 20000}, {2858, 7}, {4999, 14994}};
  for (const auto& k : keys) EXPECT_EQ(Key(k.i), k.key) << k.i;
  char buf[32];
  EXPECT_EQ(Email(buf, 0), "u0@orvak.io");
  EXPECT_EQ(Email(buf, 19999), "u19999@orvak.io");
  EXPECT_EQ(std::string_view(kMailDomain).size(), 8u);
}

TEST(BenchProcedure, UnknownVFSPrintsOpenErrAndTheNextRunStillHappens) {
  orvakvfs::Register("raw", false);
  const std::string out = Capture([](std::FILE* f) {
    bench_cmd::Run(f, "native block-vfs +AEAD", "file:/e.db?vfs=no-such-vfs");
    bench_cmd::Run(f, "native block-vfs (raw)", "file:/r.db?vfs=raw");
  });
  const size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  EXPECT_EQ(
      out.substr(0, nl + 1),
      "native block-vfs +AEAD     OPEN ERR sqlite3: SQL logic error: no such vfs: no-such-vfs\n");
  EXPECT_TRUE(std::regex_match(out.substr(nl + 1), kResultLine)) << out;
}

// A run whose statements fail says which step failed and why, in the manner
// of the OPEN ERR line, instead of printing rates; the next run still
// happens. Each database name here fails one step through a _pragma.
TEST(BenchProcedure, FailingStatementsPrintAnErrorLineAndTheNextRunStillHappens) {
  orvakvfs::Register("raw", false);
  const struct {
    const char* name;
    const char* line;
  } cases[] = {
      {"file:/q.db?vfs=raw&_pragma=query_only(1)",
       "native block-vfs (raw)     SCHEMA ERR sqlite3: attempt to write a readonly database\n"},
      {"file:/f.db?vfs=raw&_pragma=max_page_count(3)",
       "native block-vfs (raw)     INSERT ERR sqlite3: database or disk is full\n"},
  };
  for (const auto& c : cases) {
    const std::string out = Capture([&](std::FILE* f) {
      bench_cmd::Run(f, "native block-vfs (raw)", c.name);
      bench_cmd::Run(f, "native block-vfs (raw)", "file:/r.db?vfs=raw");
    });
    const size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, nl + 1), c.line) << c.name;
    EXPECT_TRUE(std::regex_match(out.substr(nl + 1), kResultLine)) << out;
  }
}

// The built command, run as a child: the notice alone on standard error,
// the header and one line per run on standard output, exit status 0.
TEST(BenchCommand, PrintsItsHeaderAndTwoLines) {
  // The build makes the command before this test.
  const std::string cmd = ORVAK_BENCH_COMMAND;
  ASSERT_EQ(access(cmd.c_str(), X_OK), 0) << "not built: " << cmd;
  orvak::testing::TempDir tmp;
  const std::string err_file = tmp.File("stderr");
  std::FILE* p = popen((cmd + " ignored-argument 2>" + err_file).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t got = std::fread(buf, 1, sizeof buf, p)) out.append(buf, got);
  EXPECT_EQ(pclose(p), 0);
  std::ifstream in(err_file);
  const std::string err((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(
      err,
      "If you're reading this, you're unnecessarily importing orvak/cmd/orvakvfs-bench/embed.\n");
  const std::regex want(
      "orvakvfs-bench on linux/(amd64|arm64) \\([1-9][0-9]* CPU\\)\n"
      "native block-vfs \\(raw\\)     insert= *[1-9][0-9]* rows/s   point_sel= *[1-9][0-9]* q/s\n"
      "native block-vfs \\+AEAD     insert= *[1-9][0-9]* rows/s   point_sel= *[1-9][0-9]* q/s\n");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

}  // namespace
}  // namespace orvak::bench_cmd

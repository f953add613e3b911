// SQLite's C API on orvak: the transcript of capi_transcript.h must be the
// native amalgamation's, call for call; and what a transcript cannot show:
// an interrupt from another thread, and a serialized connection shared by
// threads.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capi_transcript.h"
#include "orvak/sqlite3.h"
#include "util/program.h"
#include "util/temp_dir.h"

namespace {

using orvak::testing::RunProgram;
using orvak::testing::TempDir;

TEST(CApiTest, TranscriptIsNativeSqlites) {
  const std::string ours = capi_transcript::Run();
  TempDir dir;
  const auto native = RunProgram(ORVAK_CAPI_NATIVE_PROBE, {}, "", dir);
  ASSERT_EQ(native.status, 0) << native.err;
  // Line by line, so that a difference names its call.
  std::vector<std::string> a, b;
  for (const auto& [text, lines] : {std::pair{&ours, &a}, std::pair{&native.out, &b}}) {
    size_t start = 0;
    for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1)
      lines->push_back(text->substr(start, nl - start));
  }
  ASSERT_EQ(a.size(), b.size()) << ours;
  for (size_t i = 0; i < a.size(); i++) EXPECT_EQ(a[i], b[i]) << "line " << i + 1;
}

// A statement that runs until interrupted: sqlite3_interrupt from another
// thread stops it with SQLITE_INTERRUPT, and the connection's next statement
// runs, as SQLite clears the flag when a statement starts while none runs.
TEST(CApiTest, InterruptFromAnotherThread) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                               "SELECT count(*) FROM c",
                               -1, &s, nullptr),
            SQLITE_OK);
  std::atomic<bool> started{false};
  std::thread stopper([&] {
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sqlite3_interrupt(db);
  });
  started = true;
  EXPECT_EQ(sqlite3_step(s), SQLITE_INTERRUPT);
  stopper.join();
  EXPECT_STREQ(sqlite3_errmsg(db), "interrupted");
  EXPECT_EQ(sqlite3_finalize(s), SQLITE_INTERRUPT);
  // The flag stays until a statement starts while none runs.
  EXPECT_EQ(sqlite3_is_interrupted(db), 1);
  EXPECT_EQ(sqlite3_exec(db, "SELECT 1", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_is_interrupted(db), 0);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

// A connection opened serialized (the default) may be used by several
// threads at once: its mutex serializes their calls, and
// sqlite3_db_mutex holds it across a sequence of them.
TEST(CApiTest, SerializedConnectionSharedByThreads) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_NE(sqlite3_db_mutex(db), nullptr);
  constexpr int kThreads = 4, kRows = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; i++) {
        sqlite3_mutex_enter(sqlite3_db_mutex(db));
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?)", -1, &s, nullptr) != SQLITE_OK ||
            sqlite3_bind_int(s, 1, t * kRows + i) != SQLITE_OK || sqlite3_step(s) != SQLITE_DONE ||
            sqlite3_changes(db) != 1)
          ++failures;
        if (sqlite3_finalize(s) != SQLITE_OK) ++failures;
        sqlite3_mutex_leave(sqlite3_db_mutex(db));
        // And single calls without holding it.
        if (sqlite3_exec(db, "SELECT count(*) FROM t", nullptr, nullptr, nullptr) != SQLITE_OK)
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  char** table = nullptr;
  int rows = 0, cols = 0;
  ASSERT_EQ(sqlite3_get_table(db, "SELECT count(DISTINCT x) FROM t", &table, &rows, &cols, nullptr),
            SQLITE_OK);
  EXPECT_STREQ(table[1], std::to_string(kThreads * kRows).c_str());
  sqlite3_free_table(table);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace

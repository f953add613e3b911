// SQLite's C API on orvak: the transcript of capi_transcript.h must be the
// native amalgamation's, call for call; and what a transcript cannot show:
// an interrupt from another thread, and a serialized connection shared by
// threads.
#include <atomic>
#include <chrono>
#include <cstring>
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

// A copy of a value (sqlite3_value_dup) lives in its connection's engine:
// once the connection has closed it reads as NULL, and freeing it is still
// safe; the column value itself follows its column's conversions.
TEST(CApiTest, ValueCopiesOutliveTheirConnection) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT 42, 'text'", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  sqlite3_value* v = sqlite3_column_value(s, 0);
  EXPECT_EQ(sqlite3_value_type(v), SQLITE_INTEGER);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_value_text(v)), "42");
  EXPECT_EQ(sqlite3_column_type(s, 0), SQLITE_INTEGER);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "42");
  sqlite3_value* copy = sqlite3_value_dup(sqlite3_column_value(s, 1));
  EXPECT_EQ(sqlite3_column_value(s, 2), nullptr);
  EXPECT_EQ(sqlite3_finalize(s), SQLITE_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_value_text(copy)), "text");
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
  EXPECT_EQ(sqlite3_value_type(copy), SQLITE_NULL);
  EXPECT_EQ(sqlite3_value_text(copy), nullptr);
  sqlite3_value_free(copy);
  sqlite3_value_free(nullptr);
}

// A busy handler is called with counts 0, 1, 2, ... until it answers 0,
// and the statement then fails with SQLITE_BUSY; a busy timeout waits
// instead, and fails only once it has passed.
TEST(CApiTest, BusyHandlerAndTimeout) {
  TempDir dir;
  const std::string path = dir.path() + "/busy.db";
  sqlite3* a = nullptr;
  sqlite3* b = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &a), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(path.c_str(), &b), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(a, "CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES(1)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  std::vector<int> counts;
  ASSERT_EQ(sqlite3_busy_handler(
                b,
                [](void* arg, int count) {
                  static_cast<std::vector<int>*>(arg)->push_back(count);
                  return count < 3 ? 1 : 0;
                },
                &counts),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(b, "INSERT INTO t VALUES(2)", nullptr, nullptr, nullptr), SQLITE_BUSY);
  EXPECT_EQ(counts, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_STREQ(sqlite3_errmsg(b), "database is locked");

  ASSERT_EQ(sqlite3_busy_timeout(b, 20), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(b, "INSERT INTO t VALUES(2)", nullptr, nullptr, nullptr), SQLITE_BUSY);
  EXPECT_EQ(counts.size(), 4u);  // the timeout replaced the handler

  // Released in time, the waiting statement runs.
  std::thread commit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(sqlite3_exec(a, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  });
  ASSERT_EQ(sqlite3_busy_timeout(b, 5000), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(b, "INSERT INTO t VALUES(3)", nullptr, nullptr, nullptr), SQLITE_OK);
  commit.join();
  EXPECT_EQ(sqlite3_close(a), SQLITE_OK);
  EXPECT_EQ(sqlite3_close(b), SQLITE_OK);
}

// A connection opened with SQLITE_OPEN_NOMUTEX is not serialized: a call
// from a second thread while the first is inside is refused with MISUSE,
// where SQLite's would be undefined.
TEST(CApiTest, NomutexConnectionRefusesASecondThread) {
  sqlite3* db = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2(":memory:", &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
      SQLITE_OK);
  EXPECT_EQ(sqlite3_db_mutex(db), nullptr);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                               "SELECT count(*) FROM c",
                               -1, &s, nullptr),
            SQLITE_OK);
  std::atomic<int> other{-1};
  std::thread second([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    other = sqlite3_exec(db, "SELECT 1", nullptr, nullptr, nullptr);
    sqlite3_interrupt(db);
  });
  EXPECT_EQ(sqlite3_step(s), SQLITE_INTERRUPT);
  second.join();
  EXPECT_EQ(other.load(), SQLITE_MISUSE);
  EXPECT_EQ(sqlite3_finalize(s), SQLITE_INTERRUPT);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

// What the transcript cannot compare with native SQLite, as it differs by
// build or by run: file controls, compile options, the heap and its
// counters, randomness, and the UTF-16 entry points.
TEST(CApiTest, LibraryAndFileFunctions) {
  TempDir dir;
  const std::string path = dir.path() + "/f.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  int persist = -1;
  EXPECT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist), SQLITE_OK);
  EXPECT_EQ(persist, 0);
  // The pager's own: a change of another connection's shows.
  unsigned version = 0, later = 0;
  EXPECT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version), SQLITE_OK);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_close(writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "SELECT * FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &later), SQLITE_OK);
  EXPECT_NE(later, version);
  EXPECT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, nullptr), SQLITE_NOTFOUND);
  EXPECT_EQ(sqlite3_file_control(db, "nosuch", SQLITE_FCNTL_PERSIST_WAL, &persist), SQLITE_ERROR);
  EXPECT_STREQ(sqlite3_db_filename(db, "main"), path.c_str());
  // A VFS that is not registered fails the open, with SQLite's message.
  sqlite3* other = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, "nosuchvfs"),
            SQLITE_ERROR);
  EXPECT_STREQ(sqlite3_errmsg(other), "no such vfs: nosuchvfs");
  EXPECT_EQ(sqlite3_close(other), SQLITE_OK);

  // The engine's compile options, with and without their prefix.
  const char* first = sqlite3_compileoption_get(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(sqlite3_compileoption_used(first), 1);
  EXPECT_EQ(sqlite3_compileoption_used(("SQLITE_" + std::string(first)).c_str()), 1);
  EXPECT_EQ(sqlite3_compileoption_used("NO_SUCH_OPTION"), 0);
  EXPECT_EQ(sqlite3_compileoption_get(100000), nullptr);
  EXPECT_EQ(sqlite3_threadsafe(), 1);

  // The heap: sizes rounded to 8, counted while in use.
  const sqlite3_int64 before = sqlite3_memory_used();
  void* p = sqlite3_malloc(13);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(sqlite3_msize(p), 16u);
  EXPECT_EQ(sqlite3_memory_used(), before + 16);
  std::memcpy(p, "0123456789abc", 13);
  p = sqlite3_realloc64(p, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "0123456789abc", 13), 0);
  EXPECT_GE(sqlite3_memory_highwater(0), before + 104);
  sqlite3_free(p);
  EXPECT_EQ(sqlite3_memory_used(), before);
  EXPECT_EQ(sqlite3_malloc(0), nullptr);
  EXPECT_EQ(sqlite3_malloc64(0x7fffff00), nullptr);
  EXPECT_EQ(sqlite3_realloc(sqlite3_malloc(8), 0), nullptr);
  // The process's counters hold the engines' heaps too, and
  // sqlite3_memory_used reads the same counter, as in SQLite.
  sqlite3_int64 cur = 0, hi = 0;
  EXPECT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &cur, &hi, 0), SQLITE_OK);
  EXPECT_EQ(cur, sqlite3_memory_used());
  EXPECT_GT(cur, 16 * 1024);
  EXPECT_GE(hi, cur);
  EXPECT_EQ(sqlite3_status64(99, &cur, &hi, 0), SQLITE_MISUSE);

  unsigned char r1[16] = {}, r2[16] = {};
  sqlite3_randomness(sizeof r1, r1);
  sqlite3_randomness(sizeof r2, r2);
  EXPECT_NE(std::memcmp(r1, r2, sizeof r1), 0);
  sqlite3_randomness(0, nullptr);  // resets; nothing to write

  // UTF-16: a prepare's tail, a column's name and an error message.
  const char16_t sql[] = u"SELECT 'h\u00e9' AS \u00e9; SELECT 2";
  sqlite3_stmt* s = nullptr;
  const void* tail = nullptr;
  ASSERT_EQ(sqlite3_prepare16_v2(db, sql, -1, &s, &tail), SQLITE_OK);
  EXPECT_EQ(static_cast<const char16_t*>(tail) - sql, 17);  // after the ";"
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(sqlite3_column_name16(s, 0))), u"\u00e9");
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(sqlite3_column_text16(s, 0))), u"h\u00e9");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "h\xc3\xa9");
  EXPECT_EQ(sqlite3_finalize(s), SQLITE_OK);
  EXPECT_NE(sqlite3_prepare16_v2(db, u"SELEC", -1, &s, nullptr), SQLITE_OK);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(sqlite3_errmsg16(db))),
            u"near \"SELEC\": syntax error");
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace

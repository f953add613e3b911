// Process-wide state on engines opened later: sqlite3_config before and
// after start-up, the threading modes, URI names, heap limits, the log,
// automatic extensions, the temporary directory, the status counters summed
// over engines, and the refusal to load extensions.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/sqlite3.h"
#include "util/temp_dir.h"

namespace {

using orvak::testing::TempDir;

// Runs one statement and returns column 0 of its first row as text. The result is empty when the
// prepare fails, when there is no row and when the value is NULL, so tests that expect an error
// pass rc and look at that instead.
std::string One(sqlite3* db, const char* sql, int* rc = nullptr) {
  sqlite3_stmt* s = nullptr;
  int r = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  std::string out;
  if (r == SQLITE_OK) {
    r = sqlite3_step(s);
    // The null test comes first because a std::string can't be built from a null pointer. The text
    // is copied here, since the pointer dies with the finalize below.
    if (r == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr)
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    // Finalize turns the step's SQLITE_ROW into SQLITE_OK and repeats the error of a step that
    // failed, so rc reads SQLITE_OK or the failure.
    r = sqlite3_finalize(s);
  }
  if (rc != nullptr) *rc = r;
  return out;
}

// Each test starts from a library that is not initialised.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK); }
  void TearDown() override {
    // Shut-down has to come first: once a test has opened a connection, the threading and URI
    // options answer SQLITE_MISUSE, and the test's settings would leak into the next one.
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_SERIALIZED);
    sqlite3_config(SQLITE_CONFIG_URI, 1);
    // Zero is stored and means no limit at the next open; a negative number would just read the
    // limit and leave it in force.
    sqlite3_soft_heap_limit64(0);
    sqlite3_hard_heap_limit64(0);
    // The process-wide logger, once installed, stays in place, but it looks up this callback per
    // message and drops the message when the callback is null.
    sqlite3_config(SQLITE_CONFIG_LOG, nullptr, nullptr);
  }
};

void NoLog(void*, int, const char*) {}

// Runs one table of options twice, before start-up and after an open. PCACHE_HDRSZ may open an
// engine to get its answer, yet must not count as start-up: the MALLOC case after it still expects
// SQLITE_ERROR in the first pass, not SQLITE_MISUSE.
TEST_F(ConfigTest, OptionsBeforeAndAfterInitialize) {
  struct Case {
    const char* name;
    int (*set)();
    int before;  // before initialisation
    int after;   // between initialisation and shut-down
  };
  // Static, like the two below, because the lambdas must capture nothing to convert to the plain
  // function pointer in Case. Starting at zero or null lets the checks after the first pass prove
  // that the options wrote their answers.
  static int hdrsz = 0;
  static sqlite3_mem_methods mem{};
  static sqlite3_mutex_methods mutex{};
  const Case cases[] = {
      {"SINGLETHREAD", [] { return sqlite3_config(SQLITE_CONFIG_SINGLETHREAD); }, SQLITE_OK,
       SQLITE_MISUSE},
      {"MULTITHREAD", [] { return sqlite3_config(SQLITE_CONFIG_MULTITHREAD); }, SQLITE_OK,
       SQLITE_MISUSE},
      {"SERIALIZED", [] { return sqlite3_config(SQLITE_CONFIG_SERIALIZED); }, SQLITE_OK,
       SQLITE_MISUSE},
      {"MEMSTATUS", [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1); }, SQLITE_OK,
       SQLITE_MISUSE},
      {"URI", [] { return sqlite3_config(SQLITE_CONFIG_URI, 0); }, SQLITE_OK, SQLITE_MISUSE},
      {"LOOKASIDE", [] { return sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 1200, 100); }, SQLITE_OK,
       SQLITE_MISUSE},
      {"MMAP_SIZE",
       [] { return sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, sqlite3_int64{0}, sqlite3_int64{0}); },
       SQLITE_OK, SQLITE_MISUSE},
      {"GETMALLOC", [] { return sqlite3_config(SQLITE_CONFIG_GETMALLOC, &mem); }, SQLITE_OK,
       SQLITE_MISUSE},
      {"GETMUTEX", [] { return sqlite3_config(SQLITE_CONFIG_GETMUTEX, &mutex); }, SQLITE_OK,
       SQLITE_MISUSE},
      {"LOG", [] { return sqlite3_config(SQLITE_CONFIG_LOG, NoLog, nullptr); }, SQLITE_OK,
       SQLITE_OK},
      {"PCACHE_HDRSZ", [] { return sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &hdrsz); }, SQLITE_OK,
       SQLITE_OK},
      {"MALLOC", [] { return sqlite3_config(SQLITE_CONFIG_MALLOC, &mem); }, SQLITE_ERROR,
       SQLITE_MISUSE},
      {"PAGECACHE", [] { return sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 4096, 10); },
       SQLITE_ERROR, SQLITE_MISUSE},
      {"HEAP", [] { return sqlite3_config(SQLITE_CONFIG_HEAP, nullptr, 1 << 20, 64); },
       SQLITE_ERROR, SQLITE_MISUSE},
      {"COVERING_INDEX_SCAN", [] { return sqlite3_config(SQLITE_CONFIG_COVERING_INDEX_SCAN, 0); },
       SQLITE_ERROR, SQLITE_MISUSE},
      {"unknown", [] { return sqlite3_config(999); }, SQLITE_ERROR, SQLITE_MISUSE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.set(), c.before) << c.name;
  // Zero is also what the option reports when its engine can't be opened or asked, so a positive
  // size shows that an engine answered.
  EXPECT_GT(hdrsz, 0);
  EXPECT_NE(mem.xMalloc, nullptr);
  EXPECT_NE(mutex.xMutexAlloc, nullptr);
  // Opening initialises, as in SQLite.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // The start-up check runs before the option is looked at, so even refused and unknown options
  // change from SQLITE_ERROR to SQLITE_MISUSE here.
  for (const Case& c : cases) EXPECT_EQ(c.set(), c.after) << c.name;
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  // An explicit sqlite3_initialize closes the options just as an open does, with no connection
  // needed.
  EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_URI, 1), SQLITE_MISUSE);
}

TEST_F(ConfigTest, ThreadingModeDecidesTheConnectionsMutex) {
  struct Case {
    int mode;
    int flags;
    bool mutex;
  };
  // The open flag decides in two modes: SERIALIZED gives a mutex unless NOMUTEX is set,
  // MULTITHREAD gives none unless FULLMUTEX is set. SINGLETHREAD ignores the flags, so even
  // FULLMUTEX yields none.
  const Case cases[] = {
      {SQLITE_CONFIG_SERIALIZED, 0, true},
      {SQLITE_CONFIG_SERIALIZED, SQLITE_OPEN_NOMUTEX, false},
      {SQLITE_CONFIG_MULTITHREAD, 0, false},
      {SQLITE_CONFIG_MULTITHREAD, SQLITE_OPEN_FULLMUTEX, true},
      {SQLITE_CONFIG_SINGLETHREAD, SQLITE_OPEN_FULLMUTEX, false},
  };
  for (const Case& c : cases) {
    // The open in the previous round initialised the library, so without this the next
    // sqlite3_config would answer SQLITE_MISUSE.
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    ASSERT_EQ(sqlite3_config(c.mode), SQLITE_OK);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | c.flags, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_db_mutex(db) != nullptr, c.mutex) << c.mode << " " << c.flags;
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
  }
  // Still 1 although the last round configured SINGLETHREAD: as in SQLite, this reports how the
  // library was built, not the mode chosen at run time.
  EXPECT_EQ(sqlite3_threadsafe(), 1);
}

// With URI on (the default, as the engines are built), "file:" names are
// URIs without SQLITE_OPEN_URI; off, they are plain names (here of a folder
// "file:" that does not exist), unless the open asks for URIs.
TEST_F(ConfigTest, UriNames) {
  TempDir dir;
  const std::string name = "file:" + dir.File("u.db");
  // Off has to be tried before on: the round with URIs creates u.db, and the other round expects
  // that file not to exist.
  for (const bool on : {false, true}) {
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_URI, on ? 1 : 0), SQLITE_OK);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(name.c_str(), &db), on ? SQLITE_OK : SQLITE_CANTOPEN);
    // A failed open hands back a handle too, and it has to be closed like a working one.
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
    EXPECT_EQ(std::filesystem::exists(dir.File("u.db")), on);
  }
  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_URI, 0), SQLITE_OK);
  sqlite3* db = nullptr;
  const std::string other = "file:" + dir.File("v.db");
  EXPECT_EQ(sqlite3_open_v2(other.c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
  EXPECT_TRUE(std::filesystem::exists(dir.File("v.db")));
}

// The limits reach the engines opened after they are set, as the engine's
// own: its pragmas show them, and an allocation past the hard limit fails
// there while a connection opened before still makes it.
TEST_F(ConfigTest, HeapLimitsApplyToEnginesOpenedLater) {
  // Opened while both limits are zero. Limits are applied at a connection's open, so this engine
  // stays unlimited and serves as the control.
  sqlite3* before = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &before), SQLITE_OK);
  EXPECT_EQ(sqlite3_soft_heap_limit64(3 << 20), 0);
  // A negative argument reads the limit without changing it, so this sees the 3145728 bytes set by
  // the line above, whose own result was the prior 0.
  EXPECT_EQ(sqlite3_soft_heap_limit64(-1), 3 << 20);
  EXPECT_EQ(sqlite3_hard_heap_limit64(6 << 20), 0);
  sqlite3* after = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &after), SQLITE_OK);
  EXPECT_EQ(One(after, "PRAGMA soft_heap_limit"), std::to_string(3 << 20));
  // The hard limit replaces the engine's own only when that is absent or higher, so seeing 6291456
  // here also shows that the engine had no lower one.
  EXPECT_EQ(One(after, "PRAGMA hard_heap_limit"), std::to_string(6 << 20));
  EXPECT_EQ(One(before, "PRAGMA soft_heap_limit"), "0");
  int rc = 0;
  // 16000000 bytes in a single value is well past the hard limit of 6291456, so it can't fit
  // whatever else the engine holds.
  const char* big = "SELECT length(randomblob(16000000))";
  EXPECT_EQ(One(before, big, &rc), "16000000");
  EXPECT_EQ(rc, SQLITE_OK);
  One(after, big, &rc);
  EXPECT_EQ(rc, SQLITE_NOMEM);
  // The connection goes on within its limit.
  EXPECT_EQ(One(after, "SELECT length(randomblob(1000))", &rc), "1000");
  EXPECT_EQ(sqlite3_close(after), SQLITE_OK);
  EXPECT_EQ(sqlite3_close(before), SQLITE_OK);
}

// At namespace scope because the callback is a plain function pointer; its address also serves as
// the callback's argument, which Collect checks on return.
std::vector<std::string> logged;
void Collect(void* arg, int code, const char* msg) {
  EXPECT_EQ(arg, &logged);
  logged.push_back(std::to_string(code) + " " + msg);
}

TEST_F(ConfigTest, LogReceivesEveryEnginesMessages) {
  logged.clear();
  // Set before the opens, since engines opened from then on feed the log. The two failing
  // statements name different tables so that each engine's message can be told apart.
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_LOG, Collect, &logged), SQLITE_OK);
  sqlite3 *a = nullptr, *b = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &a), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(":memory:", &b), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(a, "SELECT * FROM nowhere_a", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(b, "SELECT * FROM nowhere_b", nullptr, nullptr, nullptr), SQLITE_OK);
  // Goes straight to the callback without an engine; SQLITE_WARNING is the 28 looked for below.
  sqlite3_log(SQLITE_WARNING, "from %s", "the host");
  const std::string all = [] {
    std::string s;
    for (const std::string& line : logged) s += line + "\n";
    return s;
  }();
  EXPECT_NE(all.find("1 no such table: nowhere_a"), std::string::npos) << all;
  EXPECT_NE(all.find("1 no such table: nowhere_b"), std::string::npos) << all;
  EXPECT_NE(all.find("28 from the host"), std::string::npos) << all;
  // Switched off at any time.
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_LOG, nullptr, nullptr), SQLITE_OK);
  // Connection a is still open and its engine still reports errors, so an unchanged count shows
  // that messages are dropped on the host's side.
  const size_t n = logged.size();
  EXPECT_NE(sqlite3_exec(a, "SELECT * FROM nowhere", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(logged.size(), n);
  sqlite3_close(a);
  sqlite3_close(b);
}

int extensionRuns = 0;
// Leaves two traces: a process-wide count of runs, and a temp table, which belongs to one
// connection and so shows which one it ran on. Returning the result of the exec makes a failure
// here fail the open.
int MarkingExtension(sqlite3* db, char** err, const sqlite3_api_routines* api) {
  EXPECT_EQ(api, nullptr);
  EXPECT_EQ(*err, nullptr);
  extensionRuns++;
  return sqlite3_exec(db, "CREATE TEMP TABLE marked(x)", nullptr, nullptr, nullptr);
}
// The message comes from sqlite3_mprintf because SQLite's convention for entry points has it
// released with sqlite3_free.
int FailingExtension(sqlite3*, char** err, const sqlite3_api_routines*) {
  *err = sqlite3_mprintf("not today");
  return SQLITE_ERROR;
}
using Entry = void (*)(void);

TEST_F(ConfigTest, AutoExtensionsRunOnConnectionsOpenedLater) {
  sqlite3* before = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &before), SQLITE_OK);
  extensionRuns = 0;
  // Registration takes a pointer to a function without parameters, so the real signature is cast
  // away here, as SQLite's interface requires.
  auto marking = reinterpret_cast<Entry>(MarkingExtension);
  ASSERT_EQ(sqlite3_auto_extension(marking), SQLITE_OK);
  ASSERT_EQ(sqlite3_auto_extension(marking), SQLITE_OK);  // once only
  sqlite3* after = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &after), SQLITE_OK);
  EXPECT_EQ(extensionRuns, 1);
  EXPECT_EQ(One(after, "SELECT count(*) FROM temp.sqlite_schema WHERE name = 'marked'"), "1");
  EXPECT_EQ(One(before, "SELECT count(*) FROM temp.sqlite_schema WHERE name = 'marked'"), "0");

  // A failing one fails the open; the handle tells why and is closed.
  auto failing = reinterpret_cast<Entry>(FailingExtension);
  ASSERT_EQ(sqlite3_auto_extension(failing), SQLITE_OK);
  sqlite3* failed = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &failed), SQLITE_ERROR);
  ASSERT_NE(failed, nullptr);
  EXPECT_STREQ(sqlite3_errmsg(failed), "automatic extension loading failed: not today");
  // The engine behind the failed handle is gone, but the handle itself lives on to carry the
  // message until sqlite3_close releases it.
  EXPECT_EQ(sqlite3_exec(failed, "SELECT 1", nullptr, nullptr, nullptr), SQLITE_MISUSE);
  EXPECT_EQ(sqlite3_close(failed), SQLITE_OK);

  EXPECT_EQ(sqlite3_cancel_auto_extension(failing), 1);
  EXPECT_EQ(sqlite3_cancel_auto_extension(failing), 0);
  sqlite3_reset_auto_extension();
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &plain), SQLITE_OK);
  // Two runs: one for after and one for failed, where the marking extension ran ahead of the
  // failing one. The reset forgot it, so opening plain adds none.
  EXPECT_EQ(extensionRuns, 2);
  sqlite3_close(plain);
  sqlite3_close(after);
  sqlite3_close(before);
}

// The temporary files of engines go to sqlite3_temp_directory when it is
// set: such a file is deleted at once, so it shows among the process's
// open files only.
TEST_F(ConfigTest, TempDirectory) {
  TempDir dir;
  // Allocated with sqlite3_mprintf to match the sqlite3_free at the end, and set before the engine
  // opens and needs a temporary file.
  sqlite3_temp_directory = sqlite3_mprintf("%s", dir.path().c_str());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // 200 rows of 1000 random bytes make about 200000 bytes, far more than a cache of two pages
  // holds, so the table has to spill to its file.
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA temp_store = FILE; CREATE TEMP TABLE t(x);"
                         "PRAGMA temp.cache_size = 2;"
                         "INSERT INTO t SELECT randomblob(1000) FROM (WITH RECURSIVE c(i) AS "
                         "(SELECT 1 UNION ALL SELECT i + 1 FROM c "
                         "WHERE i < 200) SELECT i FROM c);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  bool found = false;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may not resolve by the time it is read; the error_code overload then returns an
    // empty path where the other would throw.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    // Compares a prefix because Linux appends a marker to the link of a deleted file. The slash
    // keeps a folder whose name merely begins the same from matching.
    if (!ec && target.starts_with(dir.path() + "/")) found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
  sqlite3_free(sqlite3_temp_directory);
  // Cleared so that engines of later tests don't follow a pointer to freed memory.
  sqlite3_temp_directory = nullptr;
}

// The memory counters add up the C API's heap and every open engine's.
TEST_F(ConfigTest, MemoryCountersSumEngines) {
  // Later checks compare with this figure, as the heap may already hold memory from elsewhere in
  // the process.
  const sqlite3_int64 base = sqlite3_memory_used();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE t(x); INSERT INTO t SELECT randomblob(1000) FROM (WITH "
                         "RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < "
                         "2000) SELECT i FROM c)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const sqlite3_int64 used = sqlite3_memory_used();
  EXPECT_GT(used, base + 2000 * 1000);
  sqlite3_int64 cur = 0, hi = 0;
  ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &cur, &hi, 0), SQLITE_OK);
  // Both figures are sums over the engines, so hi adds up separate peaks: engines that peaked at 5
  // and 7 give 12, even if at different times.
  EXPECT_GE(hi, cur);
  EXPECT_GT(cur, base + 2000 * 1000);
  EXPECT_GE(sqlite3_memory_highwater(0), used);
  ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MALLOC_COUNT, &cur, &hi, 0), SQLITE_OK);
  EXPECT_GT(cur, 0);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
  // Closing takes the engine's whole share out of the sum, including the 2000 rows of 1000 bytes,
  // so the total falls by more than 2000000.
  EXPECT_LT(sqlite3_memory_used(), used - 2000 * 1000);
}

TEST_F(ConfigTest, LoadingExtensionsIsRefused) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Switching loading off is accepted, since it asks for nothing the library lacks; switching it
  // on is what gets refused.
  EXPECT_EQ(sqlite3_enable_load_extension(db, 0), SQLITE_OK);
  EXPECT_EQ(sqlite3_enable_load_extension(db, 1), SQLITE_ERROR);
  EXPECT_STREQ(sqlite3_errmsg(db),
               "loading extensions is not supported: a connection's engine runs only its own "
               "code, never native code loaded into the process");
  char* err = nullptr;
  EXPECT_EQ(sqlite3_load_extension(db, "./ext.so", nullptr, &err), SQLITE_ERROR);
  ASSERT_NE(err, nullptr);
  // Searching backwards from position 0 can match at the very start and nowhere else, which makes
  // this a prefix test; the path follows later in the message.
  EXPECT_EQ(std::string(err).rfind("loading extensions is not supported: ", 0), 0u) << err;
  EXPECT_STREQ(err, sqlite3_errmsg(db));
  EXPECT_NE(std::string(err).find("(./ext.so)"), std::string::npos);
  sqlite3_free(err);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace

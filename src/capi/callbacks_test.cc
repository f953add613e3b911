// SQLite's C API on orvak where user code is called back: the transcript of
// capi_callbacks_transcript.h must be the native amalgamation's, call for
// call; and what a transcript cannot show.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capi_callbacks_transcript.h"
#include "util/program.h"
#include "util/temp_dir.h"

// The C API's own heap (memory.cc).
namespace orvak::capi {
bool HeapStatus(int op, int64_t* cur, int64_t* hi, bool reset);
}  // namespace orvak::capi

namespace {

using orvak::testing::RunProgram;
using orvak::testing::TempDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

TEST(CApiCallbacksTest, TranscriptIsNativeSqlites) {
  TempDir ours_dir, native_dir;
  const std::string ours = capi_callbacks_transcript::Run(ours_dir.path() + "/");
  const auto native = RunProgram(ORVAK_CAPI_NATIVE_PROBE, {"callbacks"}, "", native_dir);
  ASSERT_EQ(native.status, 0) << native.err;
  const std::vector<std::string> a = Lines(ours), b = Lines(native.out);
  for (size_t i = 0; i < std::min(a.size(), b.size()); i++)
    ASSERT_EQ(a[i], b[i]) << "line " << i + 1;
  EXPECT_EQ(a.size(), b.size()) << ours;
}

}  // namespace

// What a transcript cannot show: SQLite's API armor (the native build has
// none), the legacy tracing the native build omits, threads, zombies,
// pieces of large blobs, and when buffers are freed.
namespace {

int destroyed = 0;
void Destroyed(void*) { ++destroyed; }
void Noop(sqlite3_context*, int, sqlite3_value**) {}
void NoopFinal(sqlite3_context*) {}
int Compare(void*, int, const void*, int, const void*) { return 0; }

// A connection whose open failed: only the error functions and close work.
sqlite3* SickHandle() {
  sqlite3* db = nullptr;
  EXPECT_NE(sqlite3_open_v2("/nonexistent-dir/x.db", &db, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  return db;
}

TEST(CApiCallbacksTest, ArmorRefusesConnectionsThatAreNotOpen) {
  sqlite3* sick = SickHandle();
  for (sqlite3* db : {static_cast<sqlite3*>(nullptr), sick}) {
    destroyed = 0;
    // Registrations: MISUSE, and the destructor is not called, as SQLite
    // checks the connection before it takes the argument.
    EXPECT_EQ(sqlite3_create_function_v2(db, "f", 1, SQLITE_UTF8, nullptr, Noop, nullptr, nullptr,
                                         Destroyed),
              SQLITE_MISUSE);
    EXPECT_EQ(sqlite3_create_window_function(db, "w", 1, SQLITE_UTF8, nullptr, Noop, NoopFinal,
                                             NoopFinal, Noop, Destroyed),
              SQLITE_MISUSE);
    EXPECT_EQ(sqlite3_create_function16(db, u"f", 1, SQLITE_UTF16, nullptr, Noop, nullptr, nullptr),
              SQLITE_MISUSE);
    EXPECT_EQ(sqlite3_create_collation_v2(db, "c", SQLITE_UTF8, nullptr, Compare, Destroyed),
              SQLITE_MISUSE);
    EXPECT_EQ(sqlite3_create_collation16(db, u"c", SQLITE_UTF16, nullptr, Compare), SQLITE_MISUSE);
    EXPECT_EQ(sqlite3_overload_function(db, "f", 1), SQLITE_MISUSE);
    EXPECT_EQ(destroyed, 0);
    // Except auto-vacuum's, whose destructor SQLite calls on refusal.
    EXPECT_EQ(sqlite3_autovacuum_pages(db, nullptr, nullptr, Destroyed), SQLITE_MISUSE);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(sqlite3_collation_needed(db, nullptr, nullptr), SQLITE_MISUSE);
    EXPECT_EQ(sqlite3_set_authorizer(db, nullptr, nullptr), SQLITE_MISUSE);
    EXPECT_EQ(sqlite3_trace_v2(db, 0, nullptr, nullptr), SQLITE_MISUSE);
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr),
              SQLITE_MISUSE);
    EXPECT_EQ(sqlite3_wal_autocheckpoint(db, 10), SQLITE_MISUSE);
    EXPECT_EQ(sqlite3_setlk_timeout(db, 10, 0), SQLITE_MISUSE);
    EXPECT_EQ(sqlite3_drop_modules(db, nullptr), SQLITE_MISUSE);
    // Hooks answer no previous argument.
    int arg = 0;
    EXPECT_EQ(sqlite3_commit_hook(db, nullptr, &arg), nullptr);
    EXPECT_EQ(sqlite3_rollback_hook(db, nullptr, &arg), nullptr);
    EXPECT_EQ(sqlite3_update_hook(db, nullptr, &arg), nullptr);
    EXPECT_EQ(sqlite3_preupdate_hook(db, nullptr, &arg), nullptr);
    EXPECT_EQ(sqlite3_wal_hook(db, nullptr, &arg), nullptr);
    EXPECT_EQ(sqlite3_trace(db, nullptr, &arg), nullptr);
    EXPECT_EQ(sqlite3_profile(db, nullptr, &arg), nullptr);
    sqlite3_progress_handler(db, 1, nullptr, nullptr);
    EXPECT_EQ(sqlite3_serialize(db, "main", nullptr, 0), nullptr);
    // Deserialize refuses before it takes the buffer: it stays the caller's.
    auto* buffer = static_cast<unsigned char*>(sqlite3_malloc(16));
    EXPECT_EQ(sqlite3_deserialize(db, "main", buffer, 16, 16, SQLITE_DESERIALIZE_FREEONCLOSE),
              SQLITE_MISUSE);
    sqlite3_free(buffer);
    sqlite3_blob* blob = nullptr;
    EXPECT_EQ(sqlite3_blob_open(db, "main", "t", "c", 1, 0, &blob), SQLITE_MISUSE);
    EXPECT_EQ(blob, nullptr);
  }
  sqlite3* ok = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &ok), SQLITE_OK);
  EXPECT_EQ(sqlite3_backup_init(ok, "main", sick, "main"), nullptr);
  EXPECT_EQ(sqlite3_backup_init(nullptr, "main", ok, "main"), nullptr);
  // NULL objects where SQLite accepts them, and where it refuses them.
  EXPECT_EQ(sqlite3_backup_step(nullptr, 1), SQLITE_MISUSE);
  EXPECT_EQ(sqlite3_backup_finish(nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_backup_remaining(nullptr), 0);
  EXPECT_EQ(sqlite3_blob_read(nullptr, nullptr, 0, 0), SQLITE_MISUSE);
  EXPECT_EQ(sqlite3_blob_write(nullptr, nullptr, 0, 0), SQLITE_MISUSE);
  EXPECT_EQ(sqlite3_blob_reopen(nullptr, 1), SQLITE_MISUSE);
  EXPECT_EQ(sqlite3_blob_bytes(nullptr), 0);
  EXPECT_EQ(sqlite3_blob_close(nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_blob_open(ok, "main", "t", "c", 1, 0, nullptr), SQLITE_MISUSE);
  EXPECT_EQ(sqlite3_preupdate_old(ok, 0, nullptr), SQLITE_MISUSE);
  EXPECT_EQ(sqlite3_setlk_timeout(ok, -2, 0), SQLITE_RANGE);
  EXPECT_EQ(sqlite3_user_data(nullptr), nullptr);
  EXPECT_EQ(sqlite3_aggregate_context(nullptr, 8), nullptr);
  EXPECT_EQ(sqlite3_get_auxdata(nullptr, 0), nullptr);
  destroyed = 0;
  sqlite3_set_auxdata(nullptr, 0, nullptr, Destroyed);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(sqlite3_close(ok), SQLITE_OK);
  EXPECT_EQ(sqlite3_close(sick), SQLITE_OK);
}

// A blob result of negative size sets nothing (SQLite's API armor), and its
// buffer still goes to the destructor.
void NegativeBlob(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_int(ctx, 1);
  static char bytes[] = "abc";
  sqlite3_result_blob(ctx, bytes, -1, Destroyed);
}

TEST(CApiCallbacksTest, NegativeBlobResultSetsNothing) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_create_function(db, "neg", 0, SQLITE_UTF8, nullptr, NegativeBlob, nullptr, nullptr),
      SQLITE_OK);
  destroyed = 0;
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT neg()", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_type(s, 0), SQLITE_INTEGER);
  EXPECT_EQ(destroyed, 1);
  sqlite3_finalize(s);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

std::vector<std::string> legacy;
void LegacyTrace(void* tag, const char* sql) {
  legacy.push_back(std::string(static_cast<const char*>(tag)) + ": " + sql);
}
void LegacyProfile(void* tag, const char* sql, sqlite3_uint64) {
  legacy.push_back(std::string(static_cast<const char*>(tag)) + " profile: " + sql);
}
int V2Trace(unsigned event, void*, void*, void* x) {
  if (event == SQLITE_TRACE_STMT) legacy.push_back(std::string("v2: ") + static_cast<char*>(x));
  return 0;
}

// sqlite3_trace and sqlite3_profile, which the engine leaves out: the
// legacy trace gets the statement with its parameters expanded, and the
// comments of triggers as trace_v2 has them; sqlite3_trace and
// sqlite3_trace_v2 replace each other, and the profile callback stands
// beside either. Each answers its previous argument.
TEST(CApiCallbacksTest, LegacyTraceAndProfile) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "CREATE TABLE t(x); CREATE TABLE log(y); CREATE TRIGGER tr AFTER INSERT ON "
                   "t BEGIN INSERT INTO log VALUES (new.x); END",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  static char trace_tag[] = "trace", profile_tag[] = "profile";
  legacy.clear();
  EXPECT_EQ(sqlite3_trace(db, LegacyTrace, trace_tag), nullptr);
  EXPECT_EQ(sqlite3_profile(db, LegacyProfile, profile_tag), nullptr);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1)", -1, &s, nullptr), SQLITE_OK);
  sqlite3_bind_text(s, 1, "it's", -1, SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
  EXPECT_EQ(sqlite3_finalize(s), SQLITE_OK);
  EXPECT_EQ(legacy, (std::vector<std::string>{"trace: INSERT INTO t VALUES ('it''s')",
                                              "trace: -- TRIGGER tr",
                                              "trace: -- INSERT INTO log VALUES (new.x)",
                                              "profile profile: INSERT INTO t VALUES (?1)"}));
  legacy.clear();
  EXPECT_EQ(sqlite3_trace_v2(db, SQLITE_TRACE_STMT, V2Trace, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "SELECT 1", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(legacy, (std::vector<std::string>{"v2: SELECT 1", "profile profile: SELECT 1"}));
  legacy.clear();
  EXPECT_EQ(sqlite3_trace(db, LegacyTrace, trace_tag), nullptr);  // trace_v2's argument
  EXPECT_EQ(sqlite3_profile(db, nullptr, nullptr), profile_tag);
  EXPECT_EQ(sqlite3_exec(db, "SELECT 2", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_trace(db, nullptr, nullptr), trace_tag);
  EXPECT_EQ(sqlite3_exec(db, "SELECT 3", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(legacy, (std::vector<std::string>{"trace: SELECT 2"}));
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

struct Handoff {
  sqlite3* db;
  std::atomic<int> step{0};
  int busy_inside = -1;
  int ok_after = -1;
};

// Signals another thread, which tries the connection's mutex while the
// function runs, then runs SQL on its own connection.
void HoldAndNest(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* h = static_cast<Handoff*>(sqlite3_user_data(ctx));
  h->step = 1;
  while (h->step.load() != 2) std::this_thread::yield();
  char* msg = nullptr;
  const int rc = sqlite3_exec(h->db, "SELECT nosuch FROM t", nullptr, nullptr, &msg);
  std::string text = std::to_string(rc) + " " + (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_result_text(ctx, text.c_str(), -1, SQLITE_TRANSIENT);
}

// A user function runs inside the connection's mutex: another thread waits
// (its try fails) while the function's own calls on the connection pass.
TEST(CApiCallbacksTest, CallbackHoldsTheConnectionAndMayNest) {
  Handoff h{};
  ASSERT_EQ(sqlite3_open(":memory:", &h.db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h.db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_create_function(h.db, "hold", 0, SQLITE_UTF8, &h, HoldAndNest, nullptr, nullptr),
      SQLITE_OK);
  std::thread other([&] {
    while (h.step.load() != 1) std::this_thread::yield();
    h.busy_inside = sqlite3_mutex_try(sqlite3_db_mutex(h.db));
    h.step = 2;
  });
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h.db, "SELECT hold()", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
               "1 no such column: nosuch");
  EXPECT_EQ(sqlite3_finalize(s), SQLITE_OK);
  other.join();
  EXPECT_EQ(h.busy_inside, SQLITE_BUSY);
  EXPECT_EQ(sqlite3_close(h.db), SQLITE_OK);
}

// close_v2 leaves a connection with an open blob or an unfinished backup
// as a zombie, which goes with its last object; plain close is BUSY, also
// for a backup's destination (SQLite only counts its source: orvak's
// destination holds the copy's engine).
TEST(CApiCallbacksTest, BlobsAndBackupsKeepTheirConnections) {
  sqlite3 *src = nullptr, *dest = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &src), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(":memory:", &dest), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(src, "CREATE TABLE t(b); INSERT INTO t VALUES (x'01020304')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_blob* blob = nullptr;
  ASSERT_EQ(sqlite3_blob_open(src, "main", "t", "b", 1, 0, &blob), SQLITE_OK);
  sqlite3_backup* b = sqlite3_backup_init(dest, "main", src, "main");
  ASSERT_NE(b, nullptr);
  for (sqlite3* db : {src, dest}) {
    EXPECT_EQ(sqlite3_close(db), SQLITE_BUSY);
    EXPECT_STREQ(sqlite3_errmsg(db),
                 "unable to close due to unfinalized statements or unfinished backups");
  }
  EXPECT_EQ(sqlite3_close_v2(src), SQLITE_OK);
  EXPECT_EQ(sqlite3_close_v2(dest), SQLITE_OK);
  char bytes[4] = {};
  EXPECT_EQ(sqlite3_blob_bytes(blob), 4);
  EXPECT_EQ(sqlite3_blob_read(blob, bytes, 4, 0), SQLITE_OK);
  EXPECT_EQ(bytes[3], 4);
  EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
  EXPECT_EQ(sqlite3_blob_close(blob), SQLITE_OK);  // src stays for the backup
  EXPECT_EQ(sqlite3_backup_finish(b), SQLITE_OK);  // and both go here
}

// A blob larger than the pieces it passes through engine memory in, read
// and written across their boundaries.
TEST(CApiCallbacksTest, LargeBlobCrossesPieces) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  constexpr int kSize = 300000;
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(b); INSERT INTO t VALUES (zeroblob(300000))", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  std::vector<unsigned char> data(kSize);
  for (int i = 0; i < kSize; i++) data[i] = static_cast<unsigned char>(i * 7 + i / 1000);
  sqlite3_blob* blob = nullptr;
  ASSERT_EQ(sqlite3_blob_open(db, "main", "t", "b", 1, 1, &blob), SQLITE_OK);
  ASSERT_EQ(sqlite3_blob_write(blob, data.data(), kSize, 0), SQLITE_OK);
  std::vector<unsigned char> back(200000);
  ASSERT_EQ(sqlite3_blob_read(blob, back.data(), 200000, 65000), SQLITE_OK);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 65000));
  EXPECT_EQ(sqlite3_blob_read(blob, back.data(), 200000, 100001), SQLITE_ERROR);
  EXPECT_EQ(sqlite3_blob_close(blob), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT b FROM t", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  ASSERT_EQ(sqlite3_column_bytes(s, 0), kSize);
  EXPECT_EQ(std::memcmp(sqlite3_column_blob(s, 0), data.data(), kSize), 0);
  sqlite3_finalize(s);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

// A buffer handed to sqlite3_deserialize with FREEONCLOSE is freed when
// SQLite frees it: when its schema is deserialized again, or as the
// connection closes; the C API's heap tells.
// The bytes the C API's own heap holds: sqlite3_memory_used adds the
// engines' heaps, which a deserialized database fills too.
int64_t CApiHeapUsed() {
  int64_t cur = 0, hi = 0;
  (void)orvak::capi::HeapStatus(SQLITE_STATUS_MEMORY_USED, &cur, &hi, false);
  return cur;
}

TEST(CApiCallbacksTest, DeserializedBuffersAreFreedWhenSqliteFreesThem) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (42)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_int64 size = 0;
  unsigned char* image = sqlite3_serialize(db, "main", &size, 0);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(size, 8192);
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &copy), SQLITE_OK);
  auto hand_over = [&](const char* schema) {
    auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(1 << 20));
    std::memcpy(buffer, image, static_cast<size_t>(size));
    return sqlite3_deserialize(copy, schema, buffer, size, 1 << 20, SQLITE_DESERIALIZE_FREEONCLOSE);
  };
  const sqlite3_int64 before = CApiHeapUsed();
  ASSERT_EQ(hand_over("main"), SQLITE_OK);
  EXPECT_GE(CApiHeapUsed() - before, 1 << 20);
  ASSERT_EQ(hand_over("main"), SQLITE_OK);  // the first goes
  EXPECT_LT(CApiHeapUsed() - before, 2 << 20);
  EXPECT_EQ(sqlite3_exec(copy, "ATTACH ':memory:' AS aux", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(hand_over("aux"), SQLITE_OK);
  EXPECT_GE(CApiHeapUsed() - before, 2 << 20);
  EXPECT_EQ(hand_over("nosuch"), SQLITE_ERROR);  // freed at once
  EXPECT_LT(CApiHeapUsed() - before, 3 << 20);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(copy, "SELECT main.t.x + aux.t.x FROM main.t, aux.t", -1, &s, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 84);
  sqlite3_finalize(s);
  EXPECT_EQ(sqlite3_close(copy), SQLITE_OK);
  EXPECT_LT(CApiHeapUsed() - before, 1 << 20);
  sqlite3_free(image);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

std::vector<std::string> keys;
int RecordKey(void*, int n1, const void* k1, int, const void*) {
  std::string hex;
  for (int i = 0; i < n1; i++) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", static_cast<const unsigned char*>(k1)[i]);
    hex += h;
  }
  keys.push_back(hex);
  return 0;
}

// A collation registered for UTF-16 gets its keys in the byte order it
// asked for, whatever the engine's own.
TEST(CApiCallbacksTest, CollationKeysInTheirEncoding) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  struct Case {
    int enc;
    const char* key;  // of "a\u00e9"
  };
  for (const Case& c : {Case{SQLITE_UTF8, "61c3a9"}, Case{SQLITE_UTF16LE, "6100e900"},
                        Case{SQLITE_UTF16BE, "006100e9"}}) {
    keys.clear();
    ASSERT_EQ(sqlite3_create_collation(db, "k", c.enc, nullptr, RecordKey), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "SELECT 'a\xc3\xa9' = 'b' COLLATE k", nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys[0], c.key) << c.enc;
  }
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace

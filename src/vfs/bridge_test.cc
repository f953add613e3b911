/*
 * Tests the bridge from both ends against memFS, an in-memory VFS that counts calls and injects
 * faults. The first half opens databases by URI and runs SQL, so that the engine itself makes the
 * callbacks; the second half calls the vfsXxx functions directly, using the memory and handle
 * table of a ":memory:" connection. Faults are installed on the memFS state a test shares with its
 * open files, so a test installs one after its setup and clears it before work that must succeed.
 * VFS names are registered for the whole process, which is why each test uses its own.
 */
#include "vfs/bridge.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/conn_state.h"
#include "orvak/conn.h"
#include "orvak/stmt.h"
#include "util/conn_testing.h"
#include "vfs/memfs_testing.h"

namespace orvak::vfs::internal {
namespace {

using orvak::internal::ConnAccess;
using testing::memFS;
using testing::richFile;

// The default for BridgeTest::Open. A journal does not pass through mainDatabaseHook, so the
// registered file is the one memFS made and its fields can be inspected directly.
constexpr OpenFlag kJournalFlags = OpenFlag::MAIN_JOURNAL | OpenFlag::READWRITE | OpenFlag::CREATE;

// The returned pointer shares its state with the registered VFS, so a test can set faults and read
// call counts while the engine uses it. rich and shm are set before anything can open a file.
std::shared_ptr<memFS> RegisterMem(const std::string& name, bool rich = false, bool shm = false) {
  auto fs = std::make_shared<memFS>();
  fs->st->rich = rich;
  fs->st->shm = shm;
  Register(name, fs);
  return fs;
}

// Reports a failure and returns null, because GoogleTest's ASSERT macros cannot be used in a
// function that returns a value. Callers check the pointer before they use it.
std::unique_ptr<Conn> MustOpen(const std::string& uri) {
  auto c = Conn::Open(uri);
  if (!c) {
    ADD_FAILURE() << uri << ": " << c.error().Text();
    return nullptr;
  }
  return std::move(*c);
}

// ---- Real work through the engine ----

struct WorkCase {
  // Becomes part of both the VFS name and the test name, so it must be unique in the suite and
  // made of letters and digits.
  const char* label;
  bool rich;
};

void PrintTo(const WorkCase& tc, std::ostream* os) { *os << tc.label; }

class EngineWorkTest : public ::testing::TestWithParam<WorkCase> {};

// Drives one database through enough different work that the engine calls each basic operation at
// least once, with and without the optional capabilities. The call counts at the end are the real
// check that no callback was bypassed.
TEST_P(EngineWorkTest, CreateInsertSelectRollbackAndTruncate) {
  const std::string vfs_name = std::string("work-") + GetParam().label;
  auto fs = RegisterMem(vfs_name, GetParam().rich);
  // An empty journal next to the database is not hot; deciding so asks for the
  // reserved lock.
  fs->st->files["/work.db-journal"] = std::make_shared<testing::Bytes>();

  auto c = MustOpen("file:/work.db?vfs=" + vfs_name);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)"));
  ASSERT_FALSE(c->Exec("INSERT INTO t(b) VALUES ('one'), ('two'), ('three')"));
  EXPECT_EQ(QueryValue(*c, "SELECT group_concat(b, ',') FROM t"), "one,two,three");

  // The journal is written, read back on rollback, and deleted.
  ASSERT_FALSE(c->Exec("PRAGMA cache_size = 1"));
  // A cache of one page cannot hold three values of 6000 characters each, so changed pages are
  // written to the database before the transaction ends. The rollback then has to read the old
  // pages back from the journal and not merely drop its cache.
  ASSERT_FALSE(c->Exec("BEGIN; UPDATE t SET b = hex(randomblob(3000)); ROLLBACK"));
  EXPECT_EQ(QueryValue(*c, "SELECT group_concat(b, ',') FROM t"), "one,two,three");
  EXPECT_FALSE(fs->st->files.contains("/work.db-journal"));

  // Journals are deleted by default; this mode makes the next commit truncate the journal instead,
  // which produces the truncate calls checked below.
  ASSERT_FALSE(c->Exec("PRAGMA journal_mode = TRUNCATE"));
  ASSERT_FALSE(c->Exec("INSERT INTO t(b) VALUES ('four')"));
  ASSERT_FALSE(c->Close());

  // memFS keeps file contents by name after the last close, so a second connection finds the three
  // rows and the fourth.
  auto again = MustOpen("file:/work.db?vfs=" + vfs_name);
  ASSERT_TRUE(again);
  EXPECT_EQ(QueryValue(*again, "SELECT count(*) FROM t"), "4");
  ASSERT_FALSE(again->Close());

  for (const char* op : {"full_pathname", "access", "open", "read", "write", "sync", "size", "lock",
                         "unlock", "check_reserved_lock", "delete", "truncate", "close",
                         "sector_size", "device_characteristics"}) {
    EXPECT_GT(fs->st->Calls(op), 0) << op;
  }
  EXPECT_GT(fs->st->Calls("open_filename"), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, EngineWorkTest,
                         ::testing::Values(WorkCase{"plain", false}, WorkCase{"rich", true}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.label);
                         });

// A memFS file that declares the given fixed answers, forwarding the rest.
class answeringFile final : public File, public FileFixedAnswers {
 public:
  // Takes ownership of inner. The wrapper derives from File and FileFixedAnswers alone, so a
  // dynamic_cast on it finds none of the optional capabilities that inner may have.
  answeringFile(std::unique_ptr<File> inner, FixedAnswers answers)
      : inner_(std::move(inner)), answers_(answers) {}
  Error Close() override { return inner_->Close(); }
  Result<size_t> ReadAt(std::span<uint8_t> b, int64_t off) override {
    return inner_->ReadAt(b, off);
  }
  Error WriteAt(std::span<const uint8_t> b, int64_t off) override {
    return inner_->WriteAt(b, off);
  }
  Error Truncate(int64_t size) override { return inner_->Truncate(size); }
  Error Sync(SyncFlag flags) override { return inner_->Sync(flags); }
  Result<int64_t> Size() override { return inner_->Size(); }
  Error Lock(LockLevel level) override { return inner_->Lock(level); }
  Error Unlock(LockLevel level) override { return inner_->Unlock(level); }
  Result<bool> CheckReservedLock() override { return inner_->CheckReservedLock(); }
  int SectorSize() override { return inner_->SectorSize(); }
  DeviceCharacteristic DeviceCharacteristics() override { return inner_->DeviceCharacteristics(); }
  FixedAnswers Fixed() override { return answers_; }

 private:
  std::unique_ptr<File> inner_;
  FixedAnswers answers_;
};

class answeringFS final : public VFS {
 public:
  explicit answeringFS(FixedAnswers answers) : answers_(answers) {}
  // Declares the three answers about locking, leftover files and geometry and leaves sole_handle
  // at its default, which has a test of its own further down.
  explicit answeringFS(bool fixed)
      : answers_(fixed ? FixedAnswers{.no_locking = true,
                                      .no_leftover_files = true,
                                      .fixed_geometry = true}
                       : FixedAnswers{}) {}
  std::expected<Opened, Error> Open(std::string_view name, OpenFlag flags) override {
    auto opened = mem->Open(name, flags);
    // Wraps the files of every successful open, journals and temporary files included. The flags
    // in opened are kept, and a failed open is passed on with its error.
    if (opened) opened->file = std::make_unique<answeringFile>(std::move(opened->file), answers_);
    return opened;
  }
  Error Delete(std::string_view name, bool sync) override { return mem->Delete(name, sync); }
  Result<bool> Access(std::string_view name, AccessFlag f) override { return mem->Access(name, f); }
  Result<std::string> FullPathname(std::string_view name) override {
    return mem->FullPathname(name);
  }
  // Public so that tests can reach the call counts and the fault hook of the file system
  // underneath.
  std::shared_ptr<memFS> mem = std::make_shared<memFS>();

 private:
  FixedAnswers answers_;
};

// The answers a file declares at open are given by the engine itself from
// then on: no lock calls and no look for leftover journals or WAL files.
TEST(EngineVFSTest, FixedAnswersAreNotAskedAgain) {
  // Indexed by the bool of the loop: calls[0] for the VFS that is asked, calls[1] for the one with
  // fixed answers. Both run the same statements on separate, initially empty file systems.
  std::map<std::string, int> calls[2];
  for (const bool fixed : {false, true}) {
    const std::string name = fixed ? "answers-fixed" : "answers-asked";
    auto fs = std::make_shared<answeringFS>(fixed);
    Register(name, fs);
    auto c = MustOpen("file:/answers.db?vfs=" + name);
    ASSERT_TRUE(c);
    ASSERT_FALSE(
        c->Exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
                "INSERT INTO t(b) VALUES ('one'), ('two');"
                "BEGIN; INSERT INTO t(b) VALUES ('three'); ROLLBACK;"));
    // Each of the five selects is a transaction of its own. When asked, the engine looks for a
    // journal and for a WAL file every time, 5 * 2 = 10 access calls, which is the least
    // difference accepted below.
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(QueryValue(*c, "SELECT group_concat(b) FROM t"), "one,two");
    // Closed before counting, so that the locks released by the close are included.
    ASSERT_FALSE(c->Close());
    for (const char* op : {"lock", "unlock", "check_reserved_lock", "access", "read"}) {
      calls[fixed][op] = fs->mem->st->Calls(op);
    }
  }
  // check_reserved_lock is left out here, because without a leftover journal the engine need not
  // ask for it even when locking is not fixed.
  for (const char* op : {"lock", "unlock"}) EXPECT_GT(calls[false][op], 0) << op;
  for (const char* op : {"lock", "unlock", "check_reserved_lock"})
    EXPECT_EQ(calls[true][op], 0) << op;
  // Each select looked for a hot journal and a WAL file.
  EXPECT_GE(calls[false]["access"] - calls[true]["access"], 10);
  // The fixed answers save questions and not data: the pages read must be the same in number.
  EXPECT_EQ(calls[true]["read"], calls[false]["read"]);
}

// A file with a sole handle has its size and change counter kept by the
// engine, through growth, truncation, a failed write and pragmas (each of
// which the engine cannot follow and so forgets them): the data stays right,
// and a select in between asks the file for neither, nor for a page, which
// it would after a change counter that did not match its cache.
TEST(EngineVFSTest, SoleHandleSizeAndChangeCounterAreKeptByTheEngine) {
  // One stage in the life of a single database; the steps build on each other, so their order
  // matters.
  struct Step {
    const char* sql;
    bool fail_write;   // the step's first write fails
    const char* rows;  // count(*) and sum(length(b)) of t afterwards
  };
  // The sums follow from the steps: 2000 * 300 = 600000; the delete leaves 100 * 300 = 30000; the
  // failed insert changes nothing; its repetition adds 100 * 5000 for 530000; deleting the first
  // 100 rows leaves 500000. The two VACUUM steps shrink the file, which a remembered size has to
  // follow.
  const Step steps[] = {
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
       "INSERT INTO t(b) SELECT randomblob(300) FROM n",
       false, "2000|600000"},
      {"DELETE FROM t WHERE a > 100; VACUUM", false, "100|30000"},
      {"INSERT INTO t(b) SELECT randomblob(5000) FROM t", true, "100|30000"},
      {"INSERT INTO t(b) SELECT randomblob(5000) FROM t", false, "200|530000"},
      {"PRAGMA user_version = 7; DELETE FROM t WHERE a <= 100; VACUUM", false, "100|500000"},
  };
  for (const bool sole : {false, true}) {
    SCOPED_TRACE(sole ? "sole handle" : "shared");
    const std::string name = sole ? "sole-handle" : "shared-handle";
    auto fs = std::make_shared<answeringFS>(FixedAnswers{.sole_handle = sole});
    Register(name, fs);
    auto c = MustOpen("file:/sole.db?vfs=" + name);
    ASSERT_TRUE(c);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.sql);
      bool failed = false;
      // Only the step's first write fails, so the writes of the rollback that follows can succeed.
      // The lambda refers to step and failed, so it must be removed before this iteration ends.
      fs->mem->st->fault = [&](std::string_view op, std::string_view) {
        if (op != "write" || !step.fail_write || failed) return Error();
        failed = true;
        return AsError(ErrorCode::IOERR_WRITE);
      };
      // An Error converts to true when it holds a failure, so a step has to fail exactly when a
      // fault was planted.
      EXPECT_EQ(static_cast<bool>(c->Exec(step.sql)), step.fail_write);
      fs->mem->st->fault = nullptr;
      const std::string rows = "SELECT count(*) || '|' || sum(length(b)) FROM t";
      // These two queries may still ask the file, as the step made the engine forget what it knew.
      // They also refill the page cache, so the counts are taken after them.
      EXPECT_EQ(QueryValue(*c, rows), step.rows);
      EXPECT_EQ(QueryValue(*c, "PRAGMA integrity_check"), "ok");
      const int size = fs->mem->st->Calls("size");
      const int read = fs->mem->st->Calls("read");
      // Three selects on an unchanged database. With a sole handle they add no size or read call,
      // which also requires that the whole table, about 600 kB at most, stays in the page cache. A
      // shared file costs at least one of each per select, to notice changes by others.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(QueryValue(*c, rows), step.rows);
      if (sole) {
        EXPECT_EQ(fs->mem->st->Calls("size"), size);
        EXPECT_EQ(fs->mem->st->Calls("read"), read);
      } else {
        EXPECT_GE(fs->mem->st->Calls("size"), size + 3);
        EXPECT_GE(fs->mem->st->Calls("read"), read + 3);
      }
    }
    ASSERT_FALSE(c->Close());
  }
}

TEST(EngineVFSTest, TemporaryFilesOpenWithoutAName) {
  auto fs = RegisterMem("temp-files");
  auto c = MustOpen("file:/main.db?vfs=temp-files");
  ASSERT_TRUE(c);
  ASSERT_FALSE(
      c->Exec("PRAGMA temp_store = FILE; CREATE TEMP TABLE x(v); PRAGMA temp.cache_size = 2;"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
              "INSERT INTO x SELECT hex(randomblob(500)) FROM n"));
  EXPECT_EQ(QueryValue(*c, "SELECT count(*) FROM x"), "50");
  // The list of opened names belongs to the shared state, so it is read under that state's mutex.
  std::lock_guard lock(fs->st->mu);
  EXPECT_NE(std::find(fs->st->opened.begin(), fs->st->opened.end(), ""), fs->st->opened.end());
}

TEST(EngineVFSTest, WALRunsOnTheFilesSharedMemory) {
  auto fs = RegisterMem("wal-shm", /*rich=*/true, /*shm=*/true);
  auto c = MustOpen("file:/wal.db?vfs=wal-shm");
  ASSERT_TRUE(c);
  EXPECT_EQ(QueryValue(*c, "PRAGMA journal_mode = WAL"), "wal");
  ASSERT_FALSE(c->Exec("CREATE TABLE t(v); INSERT INTO t VALUES (1), (2), (3)"));
  EXPECT_EQ(QueryValue(*c, "SELECT sum(v) FROM t"), "6");
  // Checked while the connection is open, because SQLite normally removes the WAL file when the
  // last connection closes.
  EXPECT_TRUE(fs->st->files.contains("/wal.db-wal"));
  ASSERT_FALSE(c->Exec("PRAGMA wal_checkpoint(FULL)"));
  ASSERT_FALSE(c->Close());
  // Counted after Close, since the mapping is given up only then and shm_unmap would still be zero
  // before.
  for (const char* op : {"shm_map", "shm_lock", "shm_barrier", "shm_unmap"}) {
    EXPECT_GT(fs->st->Calls(op), 0) << op;
  }
}

TEST(EngineVFSTest, WALWithoutSharedMemoryNeedsExclusiveLocking) {
  RegisterMem("wal-noshm", /*rich=*/true, /*shm=*/false);
  auto c = MustOpen("file:/wal.db?vfs=wal-noshm");
  ASSERT_TRUE(c);
  // Without shared memory the engine keeps the rollback journal ...
  EXPECT_EQ(QueryValue(*c, "PRAGMA journal_mode = WAL"), "delete");
  // ... unless the connection holds the database exclusively.
  ASSERT_FALSE(c->Exec("PRAGMA locking_mode = EXCLUSIVE"));
  EXPECT_EQ(QueryValue(*c, "PRAGMA journal_mode = WAL"), "wal");
  ASSERT_FALSE(c->Exec("CREATE TABLE t(v); INSERT INTO t VALUES (1)"));
  EXPECT_EQ(QueryValue(*c, "SELECT count(*) FROM t"), "1");
}

// ---- Failures through the engine ----

struct FailureCase {
  const char* label;
  const char* op;  // operation failed on the main database
  // Called anew for every operation that is to fail, so the rows hold recipes and not shared Error
  // objects.
  std::function<Error()> err;
  Res_t code;        // the driver error's extended code
  const char* text;  // in the driver error's text
  int errnum;        // of the system error it unwraps to, 0 for none
};

void PrintTo(const FailureCase& tc, std::ostream* os) { *os << tc.label; }

class EngineFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Follows an error from the file to the driver: its code or the callback's default becomes the
// statement's code, and its system error has to come back out of the SysError slot as the cause.
TEST_P(EngineFailureTest, ShowsInTheDriverError) {
  const FailureCase& tc = GetParam();
  const std::string vfs_name = std::string("fail-") + tc.label;
  auto fs = RegisterMem(vfs_name);
  auto c = MustOpen("file:/f.db?vfs=" + vfs_name);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Exec("CREATE TABLE t(v)"));
  // Limited to the database file. Writes and syncs of "/f.db-journal" succeed, so the engine gets
  // past its journal and fails on the database itself. The fault stays active until it is cleared
  // below.
  fs->st->fault = [&](std::string_view op, std::string_view name) {
    return op == tc.op && name == "/f.db" ? tc.err() : Error();
  };
  Error err = c->Exec("INSERT INTO t VALUES (1)");
  fs->st->fault = nullptr;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code() & 0xffff, tc.code) << err.Text();
  EXPECT_NE(err.Text().find(tc.text), std::string::npos) << err.Text();
  Error sys = err.sys();
  // A system error must be reachable both through sys() and by unwrapping once. When the file gave
  // just a code, the slot was cleared and there must be no cause.
  if (tc.errnum != 0) {
    ASSERT_TRUE(sys) << err.Text();
    // The record's cause is the system error itself, whatever carried it.
    EXPECT_EQ(sys.errnum(), tc.errnum);
    EXPECT_EQ(err.Unwrap().errnum(), tc.errnum);
  } else {
    EXPECT_FALSE(sys) << sys.Text();
  }
  // The connection stays usable.
  EXPECT_EQ(QueryValue(*c, "SELECT count(*) FROM t"), "0");
}

// Three kinds of error. The first carries no code, so vfsWrite's default 778 (10 + 3 * 256)
// applies; the second brings its own 1034 along with its cause; the third is a bare code, for
// which the engine supplies the text.
INSTANTIATE_TEST_SUITE_P(
    Errors, EngineFailureTest,
    ::testing::Values(FailureCase{"plain", "write", [] { return Error::System(EIO, "pwrite"); },
                                  778, "pwrite: Input/output error", EIO},
                      FailureCase{"syserror", "sync",
                                  [] {
                                    return SysError(Error::System(ENOSPC, "fsync"),
                                                    ErrorCode::IOERR_FSYNC);
                                  },
                                  1034, "fsync: No space left on device", ENOSPC},
                      FailureCase{"code", "write", [] { return AsError(ErrorCode::FULL); }, 13,
                                  "database or disk is full", 0}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// The error is plain text without a code, so the open falls back to CANTOPEN, and the text still
// has to reach the caller through the system error slot.
TEST(EngineVFSTest, OpenFailureIsCantOpenWithTheCause) {
  auto fs = RegisterMem("fail-open");
  fs->st->fault = [](std::string_view op, std::string_view) {
    return op == "open" ? Error::String("sqlite3: no room for files") : Error();
  };
  auto c = Conn::Open("file:/x.db?vfs=fail-open");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(orvak::ErrorCode::CANTOPEN)) << c.error().Text();
  EXPECT_NE(c.error().Text().find("no room for files"), std::string::npos) << c.error().Text();
}

TEST(EngineVFSTest, OverlongNamesAreRefusedNotFaulted) {
  auto fs = RegisterMem("long-names");
  // The longest name the engine accepts leaves room for "-journal" within
  // the VFS record's 1000 bytes; the journal's name must be readable too.
  const std::string longest = "/" + std::string(991, 'a');
  // This name has 992 bytes, the slash included, and "-journal" adds 8 to reach exactly 1000. The
  // rollback below forces the journal to be opened under that full name.
  auto c = MustOpen("file:" + longest + "?vfs=long-names");
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Exec("CREATE TABLE t(v); BEGIN; INSERT INTO t VALUES (1); ROLLBACK"));
  EXPECT_TRUE(fs->st->files.contains(longest));
  // n counts the slash, so 993 is the first length refused, one byte over the longest. Either code
  // is accepted, as the refusal may come from the path conversion or from the open; what matters
  // is a result code instead of an internal fault.
  for (size_t n : {993, 1001, 1024, 1025, 5000}) {
    auto refused = Conn::Open("file:/" + std::string(n - 1, 'b') + "?vfs=long-names");
    ASSERT_FALSE(refused) << n;
    EXPECT_TRUE(refused.error().Is(ExtendedErrorCode::CANTOPEN_FULLPATH) ||
                refused.error().Is(orvak::ErrorCode::CANTOPEN))
        << n << ": " << refused.error().Text();
  }
}

// The engine asks vfsFind, gets 0 and reports the error itself. It never makes a record with this
// name, so vfsGet, for which an unknown name is an internal fault, is not reached.
TEST(EngineVFSTest, UnknownVFSNameIsTheEnginesError) {
  auto c = Conn::Open("file:/x.db?vfs=never-registered");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(orvak::ErrorCode::ERROR)) << c.error().Text();
  EXPECT_NE(c.error().Text().find("no such vfs: never-registered"), std::string::npos)
      << c.error().Text();
}

// "os" is found without any Register, as the name is reserved for the operating-system VFS.
TEST(EngineVFSTest, TheReservedNameOpensWithoutAFault) {
  // The operating-system VFS cannot create a file in a missing directory;
  // the open fails with a result code, not a fault.
  auto c = Conn::Open("file:/nonexistent-orvak-dir/sub/x.db?vfs=os");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(orvak::ErrorCode::CANTOPEN)) << c.error().Text();
}

// ---- The bridge functions, on a connection's own engine memory ----

class BridgeTest : public ::testing::Test {
 protected:
  // Opens a connection for its engine memory and handle table, then finds the engine's record of
  // the test VFS. The address in vfs_ is what the bridge functions take as pVfs; 0 would select
  // the default VFS instead, so it is ruled out here.
  void SetUp() override {
    conn_ = MustOpen(":memory:");
    ASSERT_TRUE(conn_);
    fs_ = RegisterMem("bridge-direct", /*rich=*/true, /*shm=*/true);
    vfs_ = ENGINE(sqlite3_vfs_find)(w().Module(), Str("bridge-direct"));
    ASSERT_NE(vfs_, 0u);
  }
  void TearDown() override {
    // The records were allocated by the engine of conn_, which is still open at this point, and go
    // back to it through its own function.
    for (Ptr_t p : names_) ENGINE(sqlite3_free_filename)(w().Module(), p);
  }

  Wrapper& w() { return *ConnAccess::State(*conn_).wrp; }
  size_t Live() { return w().handles().size() - w().handles().deleted(); }
  Ptr_t Str(std::string_view s) { return w().NewString(s); }
  // Clears the block explicitly, so a new file record starts with handle 0, which names no file,
  // and out cells have a known content.
  Ptr_t Zeroed(uint32_t n) {
    const Ptr_t p = w().New(n);
    std::memset(w().memory().Bytes(p, n).data(), 0, n);
    return p;
  }
  // An engine file-name record for a database name with URI parameters.
  Ptr_t Name(std::string_view db, std::vector<std::string> params = {}) {
    // params alternates keys and values. For {"psow", "0"} the array has two addresses and a
    // closing zero, 4 * 2 + 4 = 12 bytes, and the pair count is 2 / 2 = 1. Without parameters it
    // is just the zero.
    std::vector<Ptr_t> ptrs;
    for (const auto& s : params) ptrs.push_back(Str(s));
    const Ptr_t arr = Zeroed(static_cast<uint32_t>(4 * ptrs.size() + 4));
    for (size_t i = 0; i < ptrs.size(); ++i) w().memory().Write32(arr + 4 * i, ptrs[i]);
    const std::string base(db);
    const Ptr_t p = ENGINE(sqlite3_create_filename)(w().Module(), Str(base), Str(base + "-journal"),
                                                    Str(base + "-wal"),
                                                    static_cast<uint32_t>(params.size() / 2), arr);
    names_.push_back(p);
    return p;
  }
  // Opens a file of the test VFS into a new file record.
  Ptr_t Open(Ptr_t name, OpenFlag flags = kJournalFlags) {
    // Eight bytes are the part of the record the bridge uses: pMethods and the handle at offset 4.
    // Both out addresses are 0, which vfsOpen takes to mean that those values are not wanted.
    const Ptr_t file = Zeroed(8);
    EXPECT_EQ(vfsOpen(w(), vfs_, name, file, static_cast<uint32_t>(flags), 0, 0), 0);
    return file;
  }

  std::unique_ptr<Conn> conn_;
  std::shared_ptr<memFS> fs_;
  Ptr_t vfs_ = 0;
  std::vector<Ptr_t> names_;
};

// The empty name stands for the default VFS and counts as found; names are compared with case, so
// "OS" is unknown although "os" is reserved.
TEST_F(BridgeTest, FindAnswersRegisteredAndReservedNames) {
  const struct {
    const char* name;
    int32_t found;
  } cases[] = {{"os", 1}, {"", 1}, {"bridge-direct", 1}, {"bridge-never", 0}, {"OS", 0}};
  for (const auto& tc : cases) EXPECT_EQ(vfsFind(w(), Str(tc.name)), tc.found) << tc.name;
}

TEST_F(BridgeTest, ErrorCodeConversion) {
  // One error with a real cause, used bare, inside a SysError and as the expected content of the
  // slot, so that all three can be compared.
  const Error sys = Error::System(EIO, "pread");
  const struct {
    const char* label;
    Error err;
    int32_t code;
    bool keeps_sys;  // SysError is the error's system error
    // What the slot must hold afterwards. Left empty while keeps_sys is true, it means the error
    // itself, as for the wrapped code: a code inside a wrapping is not used, the default 3338
    // applies, and the whole error is recorded.
    Error expect_sys;
  } cases[] = {
      {"none leaves the slot", Error(), 0, true, Error::String("sqlite3: stale")},
      {"vfs code", AsError(ErrorCode::BUSY), 5, false, {}},
      {"sysError", SysError(sys, ErrorCode::IOERR_READ), 266, true, sys},
      {"driver code", Error(orvak::ErrorCode::BUSY), 5, false, {}},
      {"driver extended code", Error(ExtendedErrorCode::IOERR_DATA), 8202, false, {}},
      {"other", sys, 3338, true, sys},
      {"wrapped code", Error::Wrap("sqlite3: context", AsError(ErrorCode::BUSY)), 3338, true, {}},
      {"end of file", EndOfFile(), 3338, true, EndOfFile()},
  };
  for (const auto& tc : cases) {
    // A stale error is planted before each row so that the three outcomes can be told apart: kept
    // on success, cleared by an error that carries no system error, and replaced by one that does.
    w().set_sys_error(Error::String("sqlite3: stale"));
    EXPECT_EQ(vfsErrorCode(w(), tc.err, ErrorCode::IOERR_ACCESS), tc.code) << tc.label;
    if (!tc.keeps_sys) {
      EXPECT_FALSE(w().sys_error()) << tc.label;
    } else if (tc.expect_sys) {
      EXPECT_EQ(w().sys_error().Text(), tc.expect_sys.Text()) << tc.label;
      EXPECT_EQ(w().sys_error().kind(), tc.expect_sys.kind()) << tc.label;
    } else {
      EXPECT_EQ(w().sys_error().Text(), tc.err.Text()) << tc.label;
    }
  }
}

// The buffer size passed is 10 and includes the terminating NUL. The length check comes before the
// error: a name that does not fit gives 782 and writes nothing, even with OK_SYMLINK, while a name
// that fits is written also when an error comes with it.
TEST_F(BridgeTest, FullPathnameMustFitWithItsNul) {
  const struct {
    const char* label;
    std::string name;
    Error err;
    int32_t code;
    bool written;
  } cases[] = {
      {"9 bytes fit", "/abcdefgh", {}, 0, true},
      {"10 bytes do not", "/abcdefghi", {}, 782, false},
      {"symbolic link", "/abcdefgh", AsError(ErrorCode::OK_SYMLINK), 512, true},
      {"failure keeps the name", "/abcdefgh", Error::String("sqlite3: odd"), 782, true},
      {"too long even with an error", "/abcdefghi", AsError(ErrorCode::OK_SYMLINK), 782, false},
  };
  for (const auto& tc : cases) {
    const Error err = tc.err;
    fs_->st->fault = [err](std::string_view op, std::string_view) {
      return op == "full_pathname" ? err : Error();
    };
    const Ptr_t out = Zeroed(16);
    // The buffer is larger than the size given to the bridge and filled with 'z', so a write
    // beyond the tenth byte would show.
    std::memset(w().memory().Bytes(out, 16).data(), 'z', 16);
    EXPECT_EQ(vfsFullPathname(w(), vfs_, Str(tc.name), 10, out), tc.code) << tc.label;
    const std::string got(reinterpret_cast<const char*>(w().memory().Bytes(out, 16).data()), 16);
    if (tc.written) {
      // For the 9-byte name this is the name, its NUL and 15 - 9 = 6 bytes left untouched, 16 in
      // all.
      EXPECT_EQ(got, tc.name + std::string(1, '\0') + std::string(15 - tc.name.size(), 'z'))
          << tc.label;
    } else {
      EXPECT_EQ(got, std::string(16, 'z')) << tc.label;
    }
  }
  fs_->st->fault = nullptr;
}

// A file whose reads answer what the test says after filling the count.
class scriptedFile final : public testing::memFile {
 public:
  // Gets a private state and empty contents, so no fault or counter of the fixture touches it, and
  // everything but ReadAt behaves as in memFile.
  scriptedFile(size_t n, Error err)
      : memFile(std::make_shared<testing::memState>(), "s", std::make_shared<testing::Bytes>()),
        n_(n),
        err_(std::move(err)) {}
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t) override {
    // Writes no more than the buffer holds, while the reported count stays n_ as the test gave it.
    // The Result below carries count and error together, as a short read needs.
    std::memset(buf.data(), 'r', std::min(n_, buf.size()));
    return {n_, err_};
  }

 private:
  size_t n_;
  Error err_;
};

// The count decides first: a full read is a success whatever error comes with it. A short read is
// 522 only for a bare end of file; another error gives its own code or the default 266. The unread
// tail is zeroed at the end of file, which the engine relies on, and when no error is given, but
// left alone after a real error.
TEST_F(BridgeTest, ReadResults) {
  const Error sys = Error::System(EIO, "pread");
  const struct {
    const char* label;
    size_t n;
    Error err;
    int32_t code;
    char tail;  // what bytes 40..99 hold afterwards
  } cases[] = {
      {"short at end of file", 40, EndOfFile(), 522, '\0'},
      {"full with end of file", 100, EndOfFile(), 0, 'r'},
      {"full with an error", 100, AsError(ErrorCode::IOERR_CORRUPTFS), 0, 'r'},
      {"short with a code", 40, AsError(ErrorCode::IOERR_CORRUPTFS), 8458, '#'},
      {"short with a system error", 40, SysError(sys, ErrorCode::IOERR_READ), 266, '#'},
      {"short with a wrapped end of file", 40, Error::Wrap("sqlite3: x", EndOfFile()), 266, '#'},
      {"short without an error", 40, Error(), 266, '\0'},
  };
  for (const auto& tc : cases) {
    // Registers the scripted file directly, without a VFS or vfsOpen, so the bridge finds it
    // through the record's handle like any other.
    const Ptr_t file = Zeroed(8);
    vfsFileRegister(w(), file, std::make_unique<scriptedFile>(tc.n, tc.err));
    const Ptr_t buf = w().New(100);
    auto bytes = w().memory().Bytes(buf, 100);
    std::memset(bytes.data(), '#', 100);
    // The buffer starts as '#', the file writes 'r' and the bridge zeroes, so each byte shows who
    // wrote it last. Byte 39 is the last one read in a short row, and 100 - 40 = 60 bytes form the
    // tail.
    EXPECT_EQ(vfsRead(w(), file, buf, 100, 0), tc.code) << tc.label;
    EXPECT_EQ(bytes[39], 'r') << tc.label;
    EXPECT_EQ(std::count(bytes.begin() + 40, bytes.end(), tc.tail), 60) << tc.label;
    EXPECT_EQ(vfsClose(w(), file), 0);
  }
  const Ptr_t file = Zeroed(8);
  vfsFileRegister(w(), file,
                  std::make_unique<scriptedFile>(40, SysError(sys, ErrorCode::IOERR_READ)));
  ASSERT_EQ(vfsRead(w(), file, w().New(100), 100, 0), 266);
  // The slot holds the cause taken out of the SysError and not the error that carried it.
  EXPECT_TRUE(w().sys_error().Is(sys));
  EXPECT_EQ(vfsClose(w(), file), 0);
}

TEST_F(BridgeTest, FailedOpenRegistersNothingAndWritesNothing) {
  fs_->st->fault = [](std::string_view op, std::string_view) {
    return op == "open" ? Error::String("sqlite3: refused") : Error();
  };
  const Ptr_t file = Zeroed(8);
  const Ptr_t out_flags = Zeroed(4), out_shm = Zeroed(4);
  // A pattern that no successful open would store, so any write to the out values shows up below.
  w().memory().Write32(out_flags, 0xdeadbeef);
  w().memory().Write32(out_shm, 0xdeadbeef);
  (void)vfsGet(w(), vfs_);  // the record's cached lookup is not a file
  const size_t live = Live();
  EXPECT_EQ(
      vfsOpen(w(), vfs_, Name("/refused.db"), file,
              static_cast<uint32_t>(OpenFlag::MAIN_DB | OpenFlag::READWRITE), out_flags, out_shm),
      14);
  fs_->st->fault = nullptr;
  EXPECT_EQ(w().sys_error().Text(), "sqlite3: refused");
  EXPECT_EQ(Live(), live);
  // The handle word is still 0, so the record names no file, and the count of handles in use shows
  // that no entry was left behind in the table.
  EXPECT_EQ(w().memory().Read32(file + 4), 0u);
  EXPECT_EQ(w().memory().Read32(out_flags), 0xdeadbeef);
  EXPECT_EQ(w().memory().Read32(out_shm), 0xdeadbeef);
}

// Shared memory is reported for a main database only: the VFS offers it to both rows, yet the
// journal's word must be 0.
TEST_F(BridgeTest, OpenWritesFlagsAndSharedMemoryAndCloseFreesTheHandle) {
  const struct {
    const char* label;
    OpenFlag flags;
    uint32_t shm;  // the word at pOutVFS afterwards
  } cases[] = {
      {"main database with shared memory", OpenFlag::MAIN_DB | OpenFlag::READWRITE, 1},
      {"journal without", kJournalFlags, 0},
  };
  for (const auto& tc : cases) {
    const Ptr_t file = Zeroed(8);
    const Ptr_t out_flags = Zeroed(4), out_shm = Zeroed(4);
    // Neither 0 nor 1, so the journal row proves that the 0 is written and not just left over.
    w().memory().Write32(out_shm, 7);
    ASSERT_EQ(vfsOpen(w(), vfs_, Name("/open.db"), file, static_cast<uint32_t>(tc.flags), out_flags,
                      out_shm),
              0)
        << tc.label;
    EXPECT_EQ(w().memory().Read32(out_flags), static_cast<uint32_t>(tc.flags)) << tc.label;
    EXPECT_EQ(w().memory().Read32(out_shm), tc.shm) << tc.label;
    // The handle follows pMethods at offset 4. 0 is not used for an open file, which lets a zeroed
    // record stand for none.
    const uint32_t handle = w().memory().Read32(file + 4);
    ASSERT_NE(handle, 0u);
    EXPECT_NE(w().GetHandle(handle), nullptr);
    const size_t live = Live();
    EXPECT_EQ(vfsClose(w(), file), 0) << tc.label;
    EXPECT_EQ(Live(), live - 1) << tc.label;
    // The freed entry is taken again by the next open.
    const Ptr_t next = Open(Name("/open.db"));
    EXPECT_EQ(w().memory().Read32(next + 4), handle) << tc.label;
    EXPECT_EQ(vfsClose(w(), next), 0);
  }
}

TEST_F(BridgeTest, CloseErrorIsConvertedAfterTheHandleIsFreed) {
  const Ptr_t file = Open(Name("/close.db"));
  const size_t live = Live();
  fs_->st->fault = [](std::string_view op, std::string_view) {
    return op == "close" ? Error::System(EIO, "close") : Error();
  };
  // 4106 is 10 + 16 * 256, the close default. The entry is gone from the table in spite of the
  // error, so the file must not be closed a second time through this record.
  EXPECT_EQ(vfsClose(w(), file), 4106);
  fs_->st->fault = nullptr;
  EXPECT_EQ(Live(), live - 1);
  EXPECT_EQ(w().sys_error().errnum(), EIO);
}

// The parameter is read from the engine's file-name record when the file opens. Values are
// understood as booleans, words included; an unknown word or a missing key leaves the file's own
// setting alone.
TEST_F(BridgeTest, PsowParameterSetsThePropertyAtOpen) {
  const struct {
    const char* label;
    std::vector<std::string> params;
    // before is the setting a new file starts with. In the rows that expect a change it is the
    // opposite of after, so a parameter that is ignored is noticed.
    bool before, after;
  } cases[] = {
      {"0 turns it off", {"psow", "0"}, true, false},
      {"yes turns it on", {"psow", "yes"}, false, true},
      {"maybe changes nothing", {"psow", "maybe"}, true, true},
      {"missing changes nothing", {}, false, false},
      {"first occurrence wins", {"psow", "0", "psow", "1"}, true, false},
      {"keys are case-sensitive", {"PSOW", "1"}, false, false},
  };
  for (const auto& tc : cases) {
    fs_->st->psow = tc.before;
    const Ptr_t file = Open(Name("/psow.db", tc.params));
    // last_rich points to the file opened last, which is still open here; it is read before
    // vfsClose deletes the file.
    EXPECT_EQ(fs_->last_rich->psow, tc.after) << tc.label;
    EXPECT_EQ(vfsClose(w(), file), 0);
  }
  fs_->st->psow = false;
}

// A file may give a value together with an error. The bridge stores the value first and still
// returns the error's code, so the engine's words change even when the call fails.
TEST_F(BridgeTest, OutValuesAreWrittenAlsoOnFailure) {
  fs_->st->files["/exists.db"] = std::make_shared<testing::Bytes>(123);
  const Ptr_t file = Open(Name("/exists.db"));
  // Taken before the faults start, so that the reserved lock is really held and the failing check
  // below has a 1 to write.
  ASSERT_EQ(vfsLock(w(), file, static_cast<uint32_t>(LockLevel::RESERVED)), 0);
  fs_->st->fault = [](std::string_view op, std::string_view) {
    return op == "lock" || op == "unlock" || op == "open" ? Error() : Error::System(EIO, "stat");
  };
  const Ptr_t out = Zeroed(8);
  EXPECT_EQ(vfsAccess(w(), vfs_, Str("/exists.db"), 0, out), 3338);
  EXPECT_EQ(w().memory().Read32(out), 1u);
  EXPECT_EQ(vfsCheckReservedLock(w(), file, out), 3594);
  EXPECT_EQ(w().memory().Read32(out), 1u);
  EXPECT_EQ(vfsFileSize(w(), file, out), 5642);
  // The size is a 64-bit value, so the out cell has 8 bytes; 123 is the length of the contents
  // created above.
  EXPECT_EQ(w().memory().Read64(out), 123u);
  EXPECT_EQ(vfsDelete(w(), vfs_, Str("/exists.db"), 1), 2570);
  EXPECT_EQ(vfsTruncate(w(), file, 10), 1546);
  EXPECT_EQ(vfsSync(w(), file, static_cast<uint32_t>(SyncFlag::FULL)), 1034);
  EXPECT_EQ(vfsWrite(w(), file, out, 8, 0), 778);
  // The second round turns the selection round: lock and unlock, spared before so that the lock
  // could be held, now fail with their own defaults 3850 and 2058.
  fs_->st->fault = [](std::string_view op, std::string_view) {
    return op == "lock" || op == "unlock" ? Error::System(EIO, "fcntl") : Error();
  };
  EXPECT_EQ(vfsLock(w(), file, static_cast<uint32_t>(LockLevel::EXCLUSIVE)), 3850);
  EXPECT_EQ(vfsUnlock(w(), file, static_cast<uint32_t>(LockLevel::NONE)), 2058);
  fs_->st->fault = nullptr;
  EXPECT_EQ(vfsClose(w(), file), 0);
}

// Needs a main database, since other files get no shared memory from the bridge.
TEST_F(BridgeTest, SharedMemoryCallbacks) {
  const Ptr_t file = Open(Name("/shm.db"), OpenFlag::MAIN_DB | OpenFlag::READWRITE);
  const Ptr_t pp = Zeroed(4);
  // A value that is no answer, so the 0 for a region that was not made is seen to be written. The
  // call itself still returns 0, as a missing region without extend is no error.
  w().memory().Write32(pp, 99);
  // A region that does not exist yet is not made without extend.
  EXPECT_EQ(vfsShmMap(w(), file, 0, 32768, 0, pp), 0);
  EXPECT_EQ(w().memory().Read32(pp), 0u);
  EXPECT_EQ(vfsShmMap(w(), file, 0, 32768, 1, pp), 0);
  const Ptr_t region = w().memory().Read32(pp);
  EXPECT_NE(region, 0u);
  // Without extend, an existing region is found again at the same address, which the engine
  // depends on, as it keeps pointers into it.
  EXPECT_EQ(vfsShmMap(w(), file, 0, 32768, 0, pp), 0);
  EXPECT_EQ(w().memory().Read32(pp), region);
  EXPECT_EQ(vfsShmLock(w(), file, 0, 1, static_cast<uint32_t>(ShmFlag::LOCK | ShmFlag::EXCLUSIVE)),
            0);
  vfsShmBarrier(w(), file);
  EXPECT_EQ(vfsShmUnmap(w(), file, 1), 0);
  EXPECT_EQ(fs_->st->Calls("shm_unmap"), 1);
  EXPECT_EQ(vfsClose(w(), file), 0);
}

TEST_F(BridgeTest, SectorSizeAndDeviceCharacteristicsPassThrough) {
  const Ptr_t file = Open(Name("/dev.db"));
  // 512 is the file's own answer and differs from the 4096 given for a file that throws, so the
  // value was passed through.
  EXPECT_EQ(vfsSectorSize(w(), file), 512);
  EXPECT_EQ(vfsDeviceCharacteristics(w(), file), 0u);
  EXPECT_EQ(vfsClose(w(), file), 0);
}

using BridgeDeathTest = BridgeTest;

// These are faults of the engine's memory and not of user code, so they must not become result
// codes. AtEdge is part of the test: it is what turns the raised fault into the end of the
// process, as it does around the real callbacks.
TEST_F(BridgeDeathTest, ARecordOfAnUnknownNameIsAFault) {
  // A VFS record as the engine lays it out, naming a VFS nobody registered.
  const Ptr_t record = Zeroed(88);
  // vfsGet reads the address of the name from offset 16 of the record; the rest may stay zero for
  // this lookup.
  w().memory().Write32(record + 16, Str("ghost"));
  EXPECT_DEATH(orvak::internal::AtEdge([&] { (void)vfsGet(w(), record); }),
               "sqlite3: no such vfs: ghost");
  // A file record without a handle names no file.
  EXPECT_DEATH(orvak::internal::AtEdge([&] { (void)vfsFileGet(w(), Zeroed(8)); }),
               "sqlite3: assertion failed");
}

}  // namespace
}  // namespace orvak::vfs::internal

// VFS operations that throw: every callback of the bridge turns the
// exception into its default code with the exception's text, and the
// connection goes on; only internal faults keep their policy.
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/conn_state.h"
#include "orvak/conn.h"
#include "orvak/stmt.h"
#include "vfs/bridge.h"
#include "vfs/file_control.h"
#include "vfs/memfs_testing.h"

namespace orvak::vfs::internal {
namespace {

using orvak::internal::ConnAccess;
using testing::memFS;

// The three shapes an exception can have for the guard: a standard exception with a text of its
// own, one whose text the library supplies, and a thrown value that has no text. std::bad_alloc is
// an ordinary user exception here, unlike the OutOfMemoryError of the policy tests below.
enum class Throw { kRuntimeError, kBadAlloc, kNotAnException };

// What the bridge records for an exception of kind thrown from op.
std::string TextOf(Throw kind, std::string_view op) {
  switch (kind) {
    case Throw::kRuntimeError:
      return "boom in " + std::string(op);
    case Throw::kBadAlloc:
      return std::bad_alloc().what();
    case Throw::kNotAnException:
      return "sqlite3: unknown exception in VFS method";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return {};
}

// Makes the nth call of op from now on (and only that one) throw.
void ThrowOn(memFS& fs, std::string op, int nth, Throw kind) {
  // The count lives in the lambda, hence mutable, so each ThrowOn starts again at zero. Calls of
  // other operations return before ++seen and do not count: with op "read" and nth 3, the first
  // two reads pass, the third throws, and later ones pass again.
  fs.st->on_call = [op = std::move(op), nth, kind, seen = 0](std::string_view called) mutable {
    if (called != op || ++seen != nth) return;
    switch (kind) {
      case Throw::kRuntimeError:
        throw std::runtime_error("boom in " + op);
      case Throw::kBadAlloc:
        // What a VFS that grows a buffer meets when memory runs out.
        throw std::bad_alloc();
      case Throw::kNotAnException:
        // An int is not a std::exception and has no what(), so TextOf expects the guard's fixed
        // text for it.
        throw 42;
    }
  };
}

// ---- Every callback, on a connection's own engine memory ----

class BridgeExceptionTest : public ::testing::Test {
 protected:
  // The in-memory connection only lends its engine memory and handle table; the tests call the
  // bridge on the "throwing" VFS directly. rich and shm are set before a file is opened, because
  // the capabilities of a file are looked up once, at open.
  void SetUp() override {
    auto c = Conn::Open(":memory:");
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = std::move(*c);
    fs_ = std::make_shared<memFS>();
    fs_->st->rich = true;
    fs_->st->shm = true;
    Register("throwing", fs_);
    vfs_ = ENGINE(sqlite3_vfs_find)(w().Module(), w().NewString("throwing"));
    ASSERT_NE(vfs_, 0u);
  }
  void TearDown() override {
    // The hook goes first so that nothing called during clean-up can throw. The names are freed
    // here, while conn_ still holds the engine memory they lie in.
    fs_->st->on_call = nullptr;
    for (Ptr_t p : names_) ENGINE(sqlite3_free_filename)(w().Module(), p);
  }

 public:
  Wrapper& w() { return *ConnAccess::State(*conn_).wrp; }
  // The table's size includes entries that were deleted and wait for reuse, so they are subtracted
  // to get the number of handles in use.
  size_t Live() { return w().handles().size() - w().handles().deleted(); }
  Ptr_t Str(std::string_view s) { return w().NewString(s); }
  // A new 8-byte cell in engine memory. Eight bytes serve as an out value, as a file control
  // argument, or as a file record: pMethods and the handle word behind it, both zero for Word(0).
  Ptr_t Word(uint64_t v) {
    const Ptr_t p = w().New(8);
    w().memory().Write64(p, v);
    return p;
  }
  // An engine file-name record for /x.db, with psow=1 when asked.
  Ptr_t Name(bool psow) {
    // The parameter array holds the key's address, the value's address and a closing zero, 12
    // bytes in all. It is built in both cases; with psow false the pair count passed below is 0,
    // so the record has no parameters.
    const Ptr_t params = w().New(12);
    w().memory().Write32(params, Str("psow"));
    w().memory().Write32(params + 4, Str("1"));
    w().memory().Write32(params + 8, 0);
    const Ptr_t p = ENGINE(sqlite3_create_filename)(
        w().Module(), Str("/x.db"), Str("/x.db-journal"), Str("/x.db-wal"), psow ? 1 : 0, params);
    names_.push_back(p);
    return p;
  }
  // vfsOpen of a main database with shared memory into a new file record.
  int32_t OpenInto(Ptr_t file, bool psow = false) {
    return vfsOpen(w(), vfs_, Name(psow), file,
                   static_cast<uint32_t>(OpenFlag::MAIN_DB | OpenFlag::READWRITE), Word(0),
                   Word(0));
  }
  // Passes the address of a new cell holding arg, so only the result code can be seen afterwards.
  // An arg of -1 sets all 64 bits and therefore reads as -1 at 32 bits too, which is how the rows
  // for persist_wal and psow ask for the current value instead of setting it.
  int32_t Fcntl(Ptr_t file, FcntlOpcode op, int64_t arg) {
    return vfsFileControl(w(), file, static_cast<uint32_t>(op), Word(static_cast<uint64_t>(arg)));
  }

  std::unique_ptr<Conn> conn_;
  std::shared_ptr<memFS> fs_;
  Ptr_t vfs_ = 0;
  std::vector<Ptr_t> names_;
};

// One throwing operation seen through one callback. An op may appear in several rows, because
// different callbacks reach it and each has its own default code: shared_memory gives 14 at open,
// 10 in file control and 5386 in vfsShmMap.
struct CallbackCase {
  const char* op;  // the memFS operation that throws
  // Runs the callback on an open file (at file) and returns its result.
  std::function<int64_t(BridgeExceptionTest&, Ptr_t file)> call;
  // An extended code keeps the primary code in its low byte: 782 is 14 + 3 * 256, a CANTOPEN, and
  // 2570 is 10 + 10 * 256, an IOERR. The type is wide enough for both the signed codes and the
  // unsigned device characteristics.
  int64_t result;
  bool records;  // the exception's text becomes the system error
};

using T = BridgeExceptionTest;
using Op = FcntlOpcode;

// The rows run in this order for each kind of exception, each on a file opened for it alone. Rows
// that open a file themselves use a second record and leave the given one untouched.
const CallbackCase kCallbackCases[] = {
    {"full_pathname",
     [](T& t, Ptr_t) { return vfsFullPathname(t.w(), t.vfs_, t.Str("/x.db"), 64, t.Word(0)); }, 782,
     true},
    {"delete", [](T& t, Ptr_t) { return vfsDelete(t.w(), t.vfs_, t.Str("/x.db"), 1); }, 2570, true},
    {"access", [](T& t, Ptr_t) { return vfsAccess(t.w(), t.vfs_, t.Str("/x.db"), 0, t.Word(7)); },
     3338, true},
    {"open_filename", [](T& t, Ptr_t) { return t.OpenInto(t.Word(0)); }, 14, true},
    {"open", [](T& t, Ptr_t) { return t.OpenInto(t.Word(0)); }, 14, true},
    // Questions the bridge asks a file right after it opened.
    {"shared_memory", [](T& t, Ptr_t) { return t.OpenInto(t.Word(0)); }, 14, true},
    {"set_psow", [](T& t, Ptr_t) { return t.OpenInto(t.Word(0), /*psow=*/true); }, 14, true},
    {"close", [](T& t, Ptr_t f) { return vfsClose(t.w(), f); }, 4106, true},
    {"read", [](T& t, Ptr_t f) { return vfsRead(t.w(), f, t.w().New(64), 64, 0); }, 266, true},
    {"write", [](T& t, Ptr_t f) { return vfsWrite(t.w(), f, t.w().New(64), 64, 0); }, 778, true},
    {"truncate", [](T& t, Ptr_t f) { return vfsTruncate(t.w(), f, 0); }, 1546, true},
    {"sync", [](T& t, Ptr_t f) { return vfsSync(t.w(), f, 2); }, 1034, true},
    {"size", [](T& t, Ptr_t f) { return vfsFileSize(t.w(), f, t.Word(0)); }, 5642, true},
    {"lock", [](T& t, Ptr_t f) { return vfsLock(t.w(), f, 1); }, 3850, true},
    {"unlock", [](T& t, Ptr_t f) { return vfsUnlock(t.w(), f, 0); }, 2058, true},
    {"check_reserved_lock", [](T& t, Ptr_t f) { return vfsCheckReservedLock(t.w(), f, t.Word(7)); },
     3594, true},
    // Without an error channel: the engine's defaults.
    {"sector_size", [](T& t, Ptr_t f) { return vfsSectorSize(t.w(), f); }, 4096, false},
    {"device_characteristics", [](T& t, Ptr_t f) { return vfsDeviceCharacteristics(t.w(), f); }, 0,
     false},
    // File control, each request with its default code.
    {"lock_state", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::LOCKSTATE, 0); }, 10, true},
    {"size_hint", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::SIZE_HINT, 4096); }, 1546, true},
    {"chunk_size", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::CHUNK_SIZE, 4096); }, 10, true},
    {"persist_wal", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::PERSIST_WAL, -1); }, 10, true},
    {"set_persist_wal", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::PERSIST_WAL, 1); }, 10, true},
    {"psow", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::POWERSAFE_OVERWRITE, -1); }, 10, true},
    {"set_psow", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::POWERSAFE_OVERWRITE, 0); }, 10, true},
    {"overwrite", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::OVERWRITE, 0); }, 10, true},
    {"busy_handler", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::BUSYHANDLER, 0); }, 10, true},
    {"has_moved", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::HAS_MOVED, 0); }, 1802, true},
    {"sync_super",
     [](T& t, Ptr_t f) { return vfsFileControl(t.w(), f, static_cast<uint32_t>(Op::SYNC), 0); }, 10,
     true},
    {"commit_phase_two", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::COMMIT_PHASETWO, 0); }, 10,
     true},
    {"begin_atomic", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::BEGIN_ATOMIC_WRITE, 0); }, 7434,
     true},
    {"commit_atomic", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::COMMIT_ATOMIC_WRITE, 0); }, 7690,
     true},
    {"rollback_atomic", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::ROLLBACK_ATOMIC_WRITE, 0); },
     7946, true},
    {"ckpt_start", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::CKPT_START, 0); }, 10, true},
    {"ckpt_done", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::CKPT_DONE, 0); }, 10, true},
    {"shared_memory", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::LOCK_TIMEOUT, 1); }, 10, true},
    // NULL_IO ignores what Close says.
    {"close", [](T& t, Ptr_t f) { return t.Fcntl(f, Op::NULL_IO, 0); }, 0, false},
    // Shared memory: the file's accessor and the layer's operations.
    {"shared_memory", [](T& t, Ptr_t f) { return vfsShmMap(t.w(), f, 0, 32768, 1, t.Word(9)); },
     5386, true},
    {"shm_map", [](T& t, Ptr_t f) { return vfsShmMap(t.w(), f, 0, 32768, 1, t.Word(9)); }, 5386,
     true},
    {"shm_lock", [](T& t, Ptr_t f) { return vfsShmLock(t.w(), f, 0, 1, 10); }, 5130, true},
    {"shm_barrier",
     [](T& t, Ptr_t f) {
       // The barrier returns nothing, so the row supplies a 0 and checks just that no exception
       // escapes and no system error is recorded.
       vfsShmBarrier(t.w(), f);
       return 0;
     },
     0, false},
    {"shm_unmap", [](T& t, Ptr_t f) { return vfsShmUnmap(t.w(), f, 0); }, 0, false},
};

// All rows share one connection, so every row also shows that the exceptions before it left the
// bridge usable. A new callback or file control request that runs user code needs its own row in
// the table.
TEST_F(BridgeExceptionTest, EveryCallbackGivesItsDefaultCodeAndTheText) {
  for (const Throw kind : {Throw::kRuntimeError, Throw::kBadAlloc, Throw::kNotAnException}) {
    for (const CallbackCase& tc : kCallbackCases) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " " + tc.op);
      // The file is opened before the hook is armed, so this open succeeds even in the rows whose
      // op is part of opening.
      const Ptr_t file = Word(0);
      ASSERT_EQ(OpenInto(file), 0);
      const size_t live = Live();
      // Success and the callbacks without an error channel leave the slot as it was, so a text
      // from the previous row would survive and fail the rows with records false.
      w().set_sys_error({});
      ThrowOn(*fs_, tc.op, 1, kind);
      // No row expects -1, so a callback that lets the exception out, and never assigns result,
      // fails the comparison below as well.
      int64_t result = -1;
      EXPECT_NO_THROW(result = tc.call(*this, file));
      // Disarmed before the checks, since the closing vfsClose must succeed.
      fs_->st->on_call = nullptr;
      EXPECT_EQ(result, tc.result);
      if (tc.records) {
        EXPECT_EQ(w().sys_error().Text(), TextOf(kind, tc.op));
      } else {
        EXPECT_FALSE(w().sys_error()) << w().sys_error().Text();
      }
      // A failed open keeps no file; a failed close still frees the handle.
      const bool closed = tc.result == 4106;
      EXPECT_EQ(Live(), closed ? live - 1 : live);
      if (!closed) {
        EXPECT_EQ(vfsClose(w(), file), 0);
      }
    }
  }
}

// ---- Through the engine: the statement fails, the connection goes on ----

struct EngineCase {
  const char* op;
  int nth;  // which call of op throws, counted from the statement
  Throw kind;
  const char* prepare;  // run before the throwing starts, or null
  const char* sql;      // null: the open itself is the statement
  Res_t code;           // the error's extended code
};

// Found by GoogleTest through argument-dependent lookup; without it a failing parameter is printed
// as raw bytes.
void PrintTo(const EngineCase& tc, std::ostream* os) { *os << tc.op << "#" << tc.nth; }

class EngineExceptionTest : public ::testing::TestWithParam<EngineCase> {};

// Each case builds a database with an untouched VFS, arms one exception, and expects the
// statement, or the open when sql is null, to fail with the code and the text. The same connection
// must then still read the table.
TEST_P(EngineExceptionTest, FailsTheStatementWithTheText) {
  const EngineCase& tc = GetParam();
  // Two cases can share a name, as "open" 1 does with and without sql; when they run in one
  // process, the later Register has to take the earlier one's place for the hook on fs to be
  // reached.
  const std::string vfs_name = std::string("throw-") + tc.op + std::to_string(tc.nth);
  auto fs = std::make_shared<memFS>();
  Register(vfs_name, fs);
  const std::string uri = "file:/t.db?vfs=" + vfs_name;
  {
    // The scope closes this connection before the test's own one opens, so that one starts with an
    // empty cache and has to read the file. The 40 rows of 1000 bytes span several pages, which
    // gives the select the three reads that the "read" 3 case needs.
    auto setup = Conn::Open(uri);
    ASSERT_TRUE(setup) << setup.error().Text();
    ASSERT_FALSE((*setup)->Exec(
        "CREATE TABLE t(a INTEGER PRIMARY KEY, b);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
        "INSERT INTO t(b) SELECT randomblob(1000) FROM n"));
  }
  // A journal beside the database that is not hot: deciding so asks for the
  // reserved lock.
  if (std::string_view(tc.op) == "check_reserved_lock") {
    fs->st->files["/t.db-journal"] = std::make_shared<testing::Bytes>();
  }
  const std::string text = TextOf(tc.kind, tc.op);
  if (tc.sql == nullptr) {
    // With no statement to run, the hook is armed before the open and cleared right after it,
    // ahead of any assertion that could leave the test.
    ThrowOn(*fs, tc.op, tc.nth, tc.kind);
    auto c = Conn::Open(uri);
    fs->st->on_call = nullptr;
    ASSERT_FALSE(c);
    // The extended code lies in the low 16 bits; the largest one in the table, 5642, is 0x160a.
    // The text is searched for and not compared, because the engine's message may surround it.
    EXPECT_EQ(c.error().code() & 0xffff, tc.code) << c.error().Text();
    EXPECT_NE(c.error().Text().find(text), std::string::npos) << c.error().Text();
    return;
  }
  auto c = Conn::Open(uri);
  ASSERT_TRUE(c) << c.error().Text();
  if (tc.prepare != nullptr) {
    ASSERT_FALSE((*c)->Exec(tc.prepare));
  }
  // Armed after the open and the prepare step, so nth counts the calls of the statement alone.
  ThrowOn(*fs, tc.op, tc.nth, tc.kind);
  const Error err = (*c)->Exec(tc.sql);
  fs->st->on_call = nullptr;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code() & 0xffff, tc.code) << err.Text();
  EXPECT_NE(err.Text().find(text), std::string::npos) << err.Text();
  // The count is 40 for the insert cases too: even when the failure comes as late as deleting or
  // truncating the journal, which is what commits the transaction, the new row must be rolled
  // back.
  auto p = (*c)->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(p->stmt->Step()) << p->stmt->Err().Text();
  EXPECT_EQ(p->stmt->ColumnInt64(0), 40);
}

// The sum has to visit each row, so the scan goes through all the leaf pages. The name generator
// below compares sql with this pointer and not with the text, so cases must use the constant
// itself.
constexpr const char* kSelect = "SELECT sum(length(b)) FROM t";
constexpr const char* kInsert = "INSERT INTO t(b) VALUES (1)";

INSTANTIATE_TEST_SUITE_P(
    Operations, EngineExceptionTest,
    ::testing::Values(EngineCase{"open", 1, Throw::kRuntimeError, nullptr, nullptr, 14},
                      EngineCase{"open_filename", 1, Throw::kNotAnException, nullptr, nullptr, 14},
                      EngineCase{"full_pathname", 1, Throw::kRuntimeError, nullptr, nullptr, 782},
                      EngineCase{"read", 1, Throw::kRuntimeError, nullptr, kSelect, 266},
                      EngineCase{"read", 3, Throw::kBadAlloc, nullptr, kSelect, 266},
                      EngineCase{"size", 1, Throw::kRuntimeError, nullptr, kSelect, 5642},
                      EngineCase{"lock", 1, Throw::kNotAnException, nullptr, kSelect, 3850},
                      EngineCase{"access", 1, Throw::kRuntimeError, nullptr, kSelect, 3338},
                      EngineCase{"check_reserved_lock", 1, Throw::kRuntimeError, nullptr, kSelect,
                                 3594},
                      EngineCase{"open", 1, Throw::kRuntimeError, nullptr, kInsert, 14},
                      EngineCase{"write", 1, Throw::kBadAlloc, nullptr, kInsert, 778},
                      EngineCase{"write", 2, Throw::kRuntimeError, nullptr, kInsert, 778},
                      EngineCase{"sync", 1, Throw::kRuntimeError, nullptr, kInsert, 1034},
                      EngineCase{"delete", 1, Throw::kRuntimeError, nullptr, kInsert, 2570},
                      EngineCase{"truncate", 1, Throw::kRuntimeError,
                                 "PRAGMA journal_mode = TRUNCATE", kInsert, 1546}),
    [](const auto& param_info) {
      // GoogleTest demands unique names of letters, digits and underscores. The prefix tells apart
      // cases with equal op and nth: Open_open_1 and Insert_open_1.
      const EngineCase& tc = param_info.param;
      return std::string(tc.sql == nullptr   ? "Open_"
                         : tc.sql == kSelect ? "Select_"
                                             : "Insert_") +
             tc.op + "_" + std::to_string(tc.nth);
    });

// Internal faults keep their policy: exhausted engine memory is raised once by
// the statement, anything else ends the process.
TEST(EngineExceptionPolicyTest, OutOfMemoryIsRaisedByTheStatement) {
  // OutOfMemoryError is the one internal fault that vfsCall does not let end the process: the
  // engine gets NOMEM, unwinds the statement, and Exec then raises the fault to its caller instead
  // of returning an Error.
  auto fs = std::make_shared<memFS>();
  Register("throw-nomem", fs);
  auto c = Conn::Open("file:/nomem.db?vfs=throw-nomem");
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_FALSE((*c)->Exec("CREATE TABLE t(v)"));
  fs->st->on_call = [](std::string_view op) {
    if (op == "write") throw OutOfMemoryError();
  };
  try {
    (void)(*c)->Exec("INSERT INTO t VALUES (1)");
    ADD_FAILURE() << "no fault";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string_view(e.what()), kOutOfMemory);
  }
  fs->st->on_call = nullptr;
}

// Each EXPECT_DEATH runs its statement in a child process. The table is therefore never created in
// this one, and the same CREATE TABLE can be used for the second fault.
TEST(EngineExceptionPolicyDeathTest, AnyOtherInternalFaultEndsTheProcess) {
  auto fs = std::make_shared<memFS>();
  Register("throw-fault", fs);
  auto c = Conn::Open("file:/fault.db?vfs=throw-fault");
  ASSERT_TRUE(c) << c.error().Text();
  fs->st->on_call = [](std::string_view op) {
    if (op == "write") throw InternalError("sqlite3: assertion failed (vfs.cc:1)");
  };
  EXPECT_DEATH((void)(*c)->Exec("CREATE TABLE t(v)"),
               "orvak: fatal error in an engine callback: sqlite3: assertion failed");
  // Exhausted memory is known by its type, not by its text.
  fs->st->on_call = [](std::string_view op) {
    if (op == "write") throw InternalError(std::string(kOutOfMemory));
  };
  EXPECT_DEATH((void)(*c)->Exec("CREATE TABLE t(v)"),
               "orvak: fatal error in an engine callback: sqlite3: out of memory");
  fs->st->on_call = nullptr;
}

}  // namespace
}  // namespace orvak::vfs::internal

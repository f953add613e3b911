#include "vfs/file_control.h"

#include <cerrno>
#include <cstring>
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

// Word() stores this in the low half of an 8-byte word and zero in the high half, so a 32-bit read
// gives it back unless the request wrote there.
constexpr uint32_t kSentinel = 0xA5A5A5A5;
constexpr OpenFlag kJournalFlags = OpenFlag::MAIN_JOURNAL | OpenFlag::READWRITE | OpenFlag::CREATE;

// File control on files opened through the bridge, with the arguments in a
// connection's own engine memory.
class FileControlTest : public ::testing::Test {
 protected:
  // The connection itself uses :memory:, so the files under test are the ones a test opens. The
  // rich and shm switches are set before any file is opened on that VFS.
  void SetUp() override {
    auto c = Conn::Open(":memory:");
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = std::move(*c);
    plain_fs_ = std::make_shared<memFS>();
    rich_fs_ = std::make_shared<memFS>();
    rich_fs_->st->rich = true;
    rich_fs_->st->shm = true;
    Register("fcntl-plain", plain_fs_);
    Register("fcntl-rich", rich_fs_);
  }

  Wrapper& w() { return *ConnAccess::State(*conn_).wrp; }
  // Eight bytes serve both the 32-bit and the 64-bit requests. Engine memory is little-endian, so
  // Word(250) reads as 250 either way.
  Ptr_t Word(uint64_t v = kSentinel) {
    const Ptr_t p = w().New(8);
    w().memory().Write64(p, v);
    return p;
  }
  // Does by hand what the engine does for an open: looks up the VFS record by name and passes
  // zeroed memory as the file object. The returned address is the key under which vfsFileControl
  // and vfsClose find the file.
  Ptr_t OpenOn(const char* vfs, OpenFlag flags) {
    const Ptr_t record = ENGINE(sqlite3_vfs_find)(w().Module(), w().NewString(vfs));
    const Ptr_t file = Word(0);
    EXPECT_EQ(
        vfsOpen(w(), record, w().NewString("/fc.db"), file, static_cast<uint32_t>(flags), 0, 0), 0);
    return file;
  }
  Ptr_t OpenPlain() { return OpenOn("fcntl-plain", kJournalFlags); }
  // A rich file; with shm it is a main database that has shared memory.
  Ptr_t OpenRich(bool shm = false) {
    return OpenOn("fcntl-rich", shm ? OpenFlag::MAIN_DB | OpenFlag::READWRITE : kJournalFlags);
  }
  // Enters through vfsFileControl and not the Impl function, so the handle lookup and the
  // precedence of a file's own FileControl are tested too.
  int32_t Fcntl(Ptr_t file, FcntlOpcode op, Ptr_t arg) {
    return vfsFileControl(w(), file, static_cast<uint32_t>(op), arg);
  }

  std::unique_ptr<Conn> conn_;
  std::shared_ptr<memFS> plain_fs_, rich_fs_;
};

TEST_F(FileControlTest, UnservedRequestsAnswerNotFoundAndLeaveTheArgument) {
  const Ptr_t plain = OpenPlain();
  const Ptr_t rich = OpenRich(/*shm=*/true);
  const Ptr_t arg = Word();
  // A file without capabilities serves nothing but NULL_IO.
  for (uint32_t op = 0; op <= 46; ++op) {
    // NULL_IO needs no capability: it would answer 0 and close the file in the middle of the loop.
    if (op == static_cast<uint32_t>(FcntlOpcode::NULL_IO)) continue;
    EXPECT_EQ(vfsFileControl(w(), plain, op, arg), 12) << op;
  }
  // Opcodes outside the table, whatever the file offers.
  for (uint32_t op : {0u,  2u,  3u,  4u,  7u,  8u,  9u,  12u, 16u, 17u, 18u, 19u, 23u, 24u,
                      25u, 26u, 27u, 28u, 29u, 30u, 35u, 36u, 38u, 40u, 41u, 42u, 44u, 1000u}) {
    EXPECT_EQ(vfsFileControl(w(), rich, op, arg), 12) << op;
  }
  // All the requests above shared this one word, and the 64-bit read covers both halves. It holds
  // because a missing capability is noticed before the argument is used.
  EXPECT_EQ(w().memory().Read64(arg), kSentinel);
}

TEST_F(FileControlTest, LockState) {
  const Ptr_t file = OpenRich();
  richFile* f = rich_fs_->last_rich;
  // Level 4 is the highest that is passed on. 5 lies above EXCLUSIVE, so the request answers
  // NOTFOUND (12) and the word keeps the sentinel.
  const struct {
    uint32_t reported;
    int32_t code;
    uint32_t word;
  } cases[] = {{0, 0, 0}, {2, 0, 2}, {4, 0, 4}, {5, 12, kSentinel}};
  for (const auto& tc : cases) {
    f->lock_state = static_cast<LockLevel>(tc.reported);
    const Ptr_t arg = Word();
    EXPECT_EQ(Fcntl(file, FcntlOpcode::LOCKSTATE, arg), tc.code) << tc.reported;
    EXPECT_EQ(w().memory().Read32(arg), tc.word) << tc.reported;
  }
}

TEST_F(FileControlTest, QueryOrSetProperties) {
  const Ptr_t file = OpenRich();
  richFile* f = rich_fs_->last_rich;
  const struct {
    FcntlOpcode op;
    bool richFile::*field;
  } props[] = {{FcntlOpcode::PERSIST_WAL, &richFile::persist_wal},
               {FcntlOpcode::POWERSAFE_OVERWRITE, &richFile::psow}};
  // A negative value leaves the setting alone and has it written back as 1 or 0. Any other value
  // is a set: 7 turns the property on, and the word still holds 7 because nothing is written back.
  const struct {
    bool before;
    int32_t value;
    bool after;
    uint32_t word;  // the argument afterwards
  } cases[] = {
      {true, -1, true, 1}, {false, -1, false, 0}, {true, 0, false, 0}, {false, 7, true, 7}};
  for (const auto& prop : props) {
    for (const auto& tc : cases) {
      f->*prop.field = tc.before;
      // The cast keeps the high half zero: -1 is stored as 0xFFFFFFFF, which the 32-bit read turns
      // back into -1.
      const Ptr_t arg = Word(static_cast<uint32_t>(tc.value));
      EXPECT_EQ(Fcntl(file, prop.op, arg), 0);
      EXPECT_EQ(f->*prop.field, tc.after) << static_cast<int>(prop.op) << " " << tc.value;
      EXPECT_EQ(w().memory().Read32(arg), tc.word) << static_cast<int>(prop.op) << " " << tc.value;
    }
  }
}

TEST_F(FileControlTest, OperationsAndTheirDefaultCodes) {
  const Ptr_t file = OpenRich();
  richFile* f = rich_fs_->last_rich;
  // The last column is the code used when the error carries none of its own. SIZE_HINT, for
  // example, falls back to IOERR_TRUNCATE, 10 + 6 * 256 = 1546, while OVERWRITE falls back to
  // plain IOERR, 10.
  const struct {
    FcntlOpcode op;
    const char* fault;  // the memFS operation behind the request
    int32_t def;
  } cases[] = {
      {FcntlOpcode::SIZE_HINT, "size_hint", 1546},
      {FcntlOpcode::OVERWRITE, "overwrite", 10},
      {FcntlOpcode::HAS_MOVED, "has_moved", 1802},
      {FcntlOpcode::SYNC, "sync_super", 10},
      {FcntlOpcode::COMMIT_PHASETWO, "commit_phase_two", 10},
      {FcntlOpcode::BEGIN_ATOMIC_WRITE, "begin_atomic", 7434},
      {FcntlOpcode::COMMIT_ATOMIC_WRITE, "commit_atomic", 7690},
      {FcntlOpcode::ROLLBACK_ATOMIC_WRITE, "rollback_atomic", 7946},
  };
  for (const auto& tc : cases) {
    const int32_t op = static_cast<int32_t>(tc.op);
    Ptr_t arg = Word(1 << 20);
    // SYNC takes the argument itself as the address of the super-journal name, so the number in
    // the word would be read as text. Zero means no name, hence the empty super_journal below.
    if (tc.op == FcntlOpcode::SYNC) arg = 0;
    EXPECT_EQ(Fcntl(file, tc.op, arg), 0) << op;
    const std::string failing = tc.fault;
    const Error sys = Error::System(EIO, "io");
    // A bare system error takes the request's default, IOERR_DATA keeps its own 8202, and a system
    // error wrapped with FULL gives 13. The order matters: the second error has to clear the
    // system error that the first one left in the wrapper.
    for (const auto& [err, code] :
         std::vector<std::pair<Error, int32_t>>{{sys, tc.def},
                                                {AsError(ErrorCode::IOERR_DATA), 8202},
                                                {SysError(sys, ErrorCode::FULL), 13}}) {
      rich_fs_->st->fault = [&](std::string_view name, std::string_view) {
        return name == failing ? err : Error();
      };
      EXPECT_EQ(Fcntl(file, tc.op, arg), code) << op;
      // The fault function refers to variables of this loop, so it must be gone before they are,
      // and before the next request that should succeed.
      rich_fs_->st->fault = nullptr;
      EXPECT_TRUE(code == 8202 ? !w().sys_error() : w().sys_error().Is(sys)) << op;
    }
  }
  EXPECT_EQ(f->size_hint, 1 << 20);
  EXPECT_EQ(f->super_journal, "");
}

TEST_F(FileControlTest, ArgumentsReachTheFile) {
  const Ptr_t file = OpenRich();
  richFile* f = rich_fs_->last_rich;

  // The size is signed: -8 is stored as 0xFFFFFFF8 and has to arrive as -8.
  EXPECT_EQ(Fcntl(file, FcntlOpcode::CHUNK_SIZE, Word(static_cast<uint32_t>(-8))), 0);
  EXPECT_EQ(f->chunk_size, -8);
  // The low 32 bits of this value are zero, so a read of only half the word would deliver 0.
  EXPECT_EQ(Fcntl(file, FcntlOpcode::SIZE_HINT, Word(uint64_t{5} << 32)), 0);
  EXPECT_EQ(f->size_hint, int64_t{5} << 32);
  EXPECT_EQ(Fcntl(file, FcntlOpcode::SYNC, w().NewString("/fc.db-mj01")), 0);
  EXPECT_EQ(f->super_journal, "/fc.db-mj01");

  // HAS_MOVED writes the flag even when the file reports an error.
  f->moved = true;
  const Ptr_t moved = Word();
  rich_fs_->st->fault = [](std::string_view op, std::string_view) {
    return op == "has_moved" ? Error::System(ENOENT, "stat") : Error();
  };
  // The file returns true together with the error. The flag is written first and the error
  // converted afterwards, with IOERR_FSTAT (1802) as its default.
  EXPECT_EQ(Fcntl(file, FcntlOpcode::HAS_MOVED, moved), 1802);
  rich_fs_->st->fault = nullptr;
  EXPECT_EQ(w().memory().Read32(moved), 1u);

  EXPECT_EQ(Fcntl(file, FcntlOpcode::CKPT_START, 0), 0);
  EXPECT_EQ(Fcntl(file, FcntlOpcode::CKPT_DONE, 0), 0);
  EXPECT_EQ(rich_fs_->st->Calls("ckpt_start"), 1);
  EXPECT_EQ(rich_fs_->st->Calls("ckpt_done"), 1);
}

TEST_F(FileControlTest, LockTimeoutNeedsBlockingSharedMemory) {
  const Ptr_t without = OpenRich(/*shm=*/false);
  const Ptr_t arg = Word(250);
  // NOTFOUND has two sources here: a file without the shared-memory capability, and one whose
  // SharedMemory() is not a blockingSharedMemory, which includes null.
  EXPECT_EQ(Fcntl(without, FcntlOpcode::LOCK_TIMEOUT, arg), 12);
  EXPECT_EQ(Fcntl(OpenPlain(), FcntlOpcode::LOCK_TIMEOUT, arg), 12);

  const Ptr_t with = OpenRich(/*shm=*/true);
  richFile* f = rich_fs_->last_rich;
  // Any nonzero timeout only switches blocking on; the 250 itself is not handed to the shared
  // memory.
  EXPECT_EQ(Fcntl(with, FcntlOpcode::LOCK_TIMEOUT, arg), 0);
  EXPECT_TRUE(f->shm->blocking);
  EXPECT_EQ(w().memory().Read32(arg), 250u);  // the previous timeout is not written back
  EXPECT_EQ(Fcntl(with, FcntlOpcode::LOCK_TIMEOUT, Word(0)), 0);
  EXPECT_FALSE(f->shm->blocking);
}

TEST_F(FileControlTest, NullIOClosesEveryKindOfFileEarly) {
  const Ptr_t plain = OpenPlain();
  testing::memFile* pf = plain_fs_->last;
  EXPECT_EQ(Fcntl(plain, FcntlOpcode::NULL_IO, 0), 0);
  EXPECT_EQ(pf->closes, 1);
  // Its error is ignored, and the later close of the engine closes again.
  const Ptr_t rich = OpenRich();
  testing::memFile* rf = rich_fs_->last;
  rich_fs_->st->fault = [](std::string_view op, std::string_view) {
    return op == "close" ? Error::System(EIO, "close") : Error();
  };
  EXPECT_EQ(Fcntl(rich, FcntlOpcode::NULL_IO, 0), 0);
  // Cleared before vfsClose, which is expected to succeed. That it still finds the file shows that
  // NULL_IO left the handle registered.
  rich_fs_->st->fault = nullptr;
  EXPECT_EQ(rf->closes, 1);
  EXPECT_EQ(vfsClose(w(), rich), 0);
  EXPECT_EQ(vfsClose(w(), plain), 0);
}

TEST_F(FileControlTest, PragmaSlots) {
  const Ptr_t file = OpenRich();
  richFile* f = rich_fs_->last_rich;
  // Only the code ERROR puts the error's text in the slot; with any other code the file's answer
  // is used. An empty text writes nothing, so the slot keeps the sentinel.
  const struct {
    const char* label;
    Result<std::string> answer;
    int32_t code;
    const char* slot;  // the text at slot [0], or null when untouched
  } cases[] = {
      {"quiet success", {{}, {}}, 0, nullptr},
      {"a result", {"on", {}}, 0, "on"},
      {"not the file's", {{}, AsError(ErrorCode::NOTFOUND)}, 12, nullptr},
      {"not the file's, with a text", {"why", AsError(ErrorCode::NOTFOUND)}, 12, "why"},
      {"an error's text replaces the answer",
       {"x", Error::String("sqlite3: no")},
       1,
       "sqlite3: no"},
      {"the code's own text", {"x", AsError(ErrorCode::ERROR)}, 1, "sqlite3: SQL logic error"},
      {"another code keeps the answer", {"held", AsError(ErrorCode::BUSY)}, 5, "held"},
  };
  for (const auto& tc : cases) {
    // The function refers to tc, so it is replaced after the loop, before the next request.
    f->pragma = [&](std::string_view, std::string_view) { return tc.answer; };
    f->pragmas.clear();
    // Three 4-byte addresses: the result at 0, the name at 4 and the argument at 8.
    const Ptr_t slots = w().New(12);
    w().memory().Write32(slots, kSentinel);
    w().memory().Write32(slots + 4, w().NewString("Checksum_Verification"));
    w().memory().Write32(slots + 8, 0);
    EXPECT_EQ(Fcntl(file, FcntlOpcode::PRAGMA, slots), tc.code) << tc.label;
    ASSERT_EQ(f->pragmas.size(), 1u);
    // The name arrives in lower case, and an argument address of 0 arrives as an empty value.
    EXPECT_EQ(f->pragmas[0], "checksum_verification=") << tc.label;
    const Ptr_t result = w().memory().Read32(slots);
    if (tc.slot == nullptr) {
      EXPECT_EQ(result, kSentinel) << tc.label;
    } else {
      ASSERT_NE(result, kSentinel) << tc.label;
      EXPECT_EQ(w().memory().ReadString(result, 100), tc.slot) << tc.label;
      // The result is a separate engine allocation that passes to the caller. Here the test stands
      // in for the engine and frees it.
      w().Free(result);
    }
  }
  // The argument reaches the file unchanged.
  f->pragma = nullptr;
  f->pragmas.clear();
  const Ptr_t slots = w().New(12);
  w().memory().Write32(slots + 4, w().NewString("page_size"));
  w().memory().Write32(slots + 8, w().NewString("MiXed 4096"));
  EXPECT_EQ(Fcntl(file, FcntlOpcode::PRAGMA, slots), 12);
  EXPECT_EQ(f->pragmas.at(0), "page_size=MiXed 4096");
}

// A file that wants its connection's interrupt, and one that answers file
// control itself around the file it wraps.
class pdbFile final : public testing::memFile, public filePDB {
 public:
  using memFile::memFile;
  // The function refers to the connection's Wrapper, so it may be called only while that
  // connection exists.
  void SetInterrupt(std::function<bool()> fn) override { interrupted = std::move(fn); }
  std::function<bool()> interrupted;
};

// Its fileControl takes precedence over the other capabilities, so it sees each request first. It
// answers VFSNAME itself and forwards the rest to inner_, whose own capabilities then decide.
class controllingFile final : public testing::memFile, public FileControl {
 public:
  controllingFile(std::unique_ptr<File> inner)
      : memFile(std::make_shared<testing::memState>(), "c", std::make_shared<testing::Bytes>()),
        inner_(std::move(inner)) {}
  ErrorCode fileControl(Wrapper& w, FcntlOpcode op, Ptr_t arg) override {
    seen.push_back(op);
    if (op == FcntlOpcode::VFSNAME) return ErrorCode::OK;
    return vfsFileControlImpl(w, *inner_, op, arg);
  }
  std::vector<FcntlOpcode> seen;

 private:
  std::unique_ptr<File> inner_;
};

TEST_F(FileControlTest, PrivateCapabilities) {
  auto st = std::make_shared<testing::memState>();
  auto pdb = std::make_unique<pdbFile>(st, "p", std::make_shared<testing::Bytes>());
  pdbFile* p = pdb.get();
  const Ptr_t pdb_file = Word(0);
  // Registered directly, without vfsOpen, because the test builds this file itself.
  vfsFileRegister(w(), pdb_file, std::move(pdb));
  EXPECT_EQ(Fcntl(pdb_file, FcntlOpcode::PDB, 0), 0);
  // It asks the connection's interrupt context as it is when asked.
  ASSERT_TRUE(p->interrupted);
  EXPECT_FALSE(p->interrupted());
  const Interrupt ctx = Interrupt::Cancellable();
  conn_->SetInterrupt(ctx);
  EXPECT_FALSE(p->interrupted());
  ctx.Cancel();
  EXPECT_TRUE(p->interrupted());
  conn_->SetInterrupt(Interrupt());
  EXPECT_FALSE(p->interrupted());

  auto inner = std::make_unique<richFile>(st, "i", std::make_shared<testing::Bytes>());
  richFile* in = inner.get();
  auto outer = std::make_unique<controllingFile>(std::move(inner));
  controllingFile* out = outer.get();
  const Ptr_t file = Word(0);
  vfsFileRegister(w(), file, std::move(outer));
  EXPECT_EQ(Fcntl(file, FcntlOpcode::VFSNAME, 0), 0);
  EXPECT_EQ(Fcntl(file, FcntlOpcode::CHUNK_SIZE, Word(4096)), 0);
  EXPECT_EQ(in->chunk_size, 4096);
  EXPECT_EQ(Fcntl(file, FcntlOpcode::PDB, 0), 12);  // the inner file has no filePDB
  // The count includes the PDB request that the inner file could not serve.
  EXPECT_EQ(out->seen.size(), 3u);
  EXPECT_EQ(vfsClose(w(), file), 0);
  EXPECT_EQ(vfsClose(w(), pdb_file), 0);
}

// ---- Through the engine ----

TEST(FilePragmaTest, PragmasTheFileAnswers) {
  auto fs = std::make_shared<memFS>();
  fs->st->rich = true;
  Register("pragma-vfs", fs);
  auto c = Conn::Open("file:/p.db?vfs=pragma-vfs");
  ASSERT_TRUE(c) << c.error().Text();
  richFile* f = fs->last_rich;  // the main database: no other file is open
  ASSERT_NE(f, nullptr);
  f->pragma = [](std::string_view name, std::string_view value) -> Result<std::string> {
    if (name == "answer") return {"42", {}};
    if (name == "echo") return {std::string(value), {}};
    if (name == "quiet") return {{}, {}};
    if (name == "refuse") return {"ignored", Error::String("sqlite3: refused by the file")};
    if (name == "busy") return {"the file is busy", AsError(ErrorCode::BUSY)};
    return {{}, AsError(ErrorCode::NOTFOUND)};
  };
  // "(no row)" is what QueryValue returns when the statement yields nothing, as after a success
  // without text. For refuse the error's text replaces "ignored"; busy keeps the file's own text
  // because its code is not ERROR.
  const struct {
    const char* sql;
    const char* result;
  } cases[] = {
      {"PRAGMA answer", "42"},
      {"PRAGMA Echo = 'MiXed'", "MiXed"},
      {"PRAGMA quiet", "(no row)"},
      {"PRAGMA user_version", "0"},  // not the file's: the engine's own
      {"PRAGMA refuse", "error: sqlite3: SQL logic error: refused by the file"},
      {"PRAGMA busy", "error: sqlite3: database is locked: the file is busy"},
  };
  for (const auto& tc : cases) EXPECT_EQ(QueryValue(**c, tc.sql, "(no row)"), tc.result) << tc.sql;
  EXPECT_NE(std::find(f->pragmas.begin(), f->pragmas.end(), "echo=MiXed"), f->pragmas.end());
  Error err = (*c)->Exec("PRAGMA refuse");
  EXPECT_TRUE(err.Is(orvak::ErrorCode::ERROR));
  EXPECT_NE(err.Text().find("refused by the file"), std::string::npos) << err.Text();
}

TEST(FileBusyHandlerTest, TheFileRunsTheConnectionsBusyHandler) {
  auto fs = std::make_shared<memFS>();
  fs->st->rich = true;
  Register("busy-vfs", fs);
  auto c = Conn::Open("file:/b.db?vfs=busy-vfs");
  ASSERT_TRUE(c) << c.error().Text();
  richFile* f = fs->last_rich;
  // The callback is already there after the open, before any handler is installed. It asks the
  // engine at each call, so the handler set below is the one that runs.
  ASSERT_TRUE(f->busy);

  std::vector<int> counts;
  ASSERT_FALSE((*c)->BusyHandler([&](const Interrupt&, int count) {
    counts.push_back(count);
    // Counts 0 and 1 ask for another try and count 2 gives up, so one wait makes three calls and
    // two rounds.
    return count < 2;
  }));
  // The file waits for its lock by asking the handler until it gives up.
  int rounds = 0;
  f->on_lock = [&](LockLevel level) {
    if (level == LockLevel::EXCLUSIVE) {
      while (f->busy()) ++rounds;
    }
  };
  // The statement succeeds although the handler gave up, because on_lock only waits and cannot
  // refuse the lock.
  ASSERT_FALSE((*c)->Exec("CREATE TABLE t(v)"));
  f->on_lock = nullptr;
  // Lower bounds, so the test does not depend on how often the statement takes the EXCLUSIVE lock.
  EXPECT_GE(rounds, 2);
  ASSERT_GE(counts.size(), 3u);
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(counts[2], 2);
}

}  // namespace
}  // namespace orvak::vfs::internal

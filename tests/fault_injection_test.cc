// I/O faults at every step of a transaction workload, and power loss at
// every step, on the operating-system VFS, on the block VFS and on sealed
// files (orvak/sealvfs over the fault layer over the operating-system VFS),
// in rollback and WAL mode.
//
// For each n over every file operation of the workload, the nth operation
// fails (once, or from then on, or the power goes there). The driver must
// report an error value, and the database, reopened, must pass
// integrity_check and hold exactly the transactions that committed: every
// one whose COMMIT succeeded and at most the one in flight, whole. At a
// power loss each sector written since its file's last sync keeps its new
// bytes, its old ones or garbage (util/fault_vfs.h), as the seed decides;
// ORVAK_FAULT_SEEDS sets how many seeds each n runs under (default 3).
//
// An injected failure that SQLite deliberately tolerates (it retries or
// ignores the operation, or it happens in the close after the last commit)
// may let the workload succeed; then every transaction must be there.
//
// The same power losses catch a VFS that leaves out a sync: one that
// answers the syncs of one kind of file without making anything durable.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/orvakvfs/orvakvfs.h"
#include "orvak/sealvfs/sealvfs.h"
#include "orvak/stmt.h"
#include "orvak/vfs/vfs.h"
#include "util/conn_testing.h"
#include "util/fault_vfs.h"
#include "util/files.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::FaultVFS;
using testing::TempDir;

constexpr int kTxns = 3;
constexpr int kRows = 6;

// Transaction i: kRows inserts with page-sized blobs, an update and a
// delete among them, and the counter in meta.
std::string TxnSQL(int i) {
  const std::string n = std::to_string(i);
  std::string sql = "BEGIN;";
  for (int k = 1; k <= kRows; ++k) {
    sql += "INSERT INTO t(txn, k, v, b) VALUES (" + n + "," + std::to_string(k) + ",'" + n + "-" +
           std::to_string(k) + "', zeroblob(900));";
  }
  sql += "UPDATE t SET v = v || 'u' WHERE txn = " + n + " AND k % 2 = 0;";
  sql += "DELETE FROM t WHERE txn = " + n + " AND k % 3 = 0;";
  sql += "UPDATE meta SET n = " + n + ";";
  sql += "COMMIT;";
  return sql;
}

constexpr std::string_view kStateSQL =
    "SELECT (SELECT n FROM meta), txn, count(*), group_concat(v, ',') FROM "
    "(SELECT * FROM t ORDER BY txn, k) GROUP BY txn ORDER BY txn";

// What kStateSQL reads after transactions 1..m.
std::string Expected(int m) {
  std::string out;
  for (int i = 1; i <= m; ++i) {
    std::string vs;
    for (int k = 1; k <= kRows; ++k) {
      if (k % 3 == 0) continue;
      if (!vs.empty()) vs += ',';
      vs += std::to_string(i) + "-" + std::to_string(k) + (k % 2 == 0 ? "u" : "");
    }
    out += std::to_string(m) + "|" + std::to_string(i) + "|" + std::to_string(kRows - kRows / 3) +
           "|" + vs + "\n";
  }
  return out;
}

// kOnce: the nth call fails; kSticky: every call from the nth fails;
// kDiskFull: every write from the nth fails with FULL; kPowerLoss: the
// power goes at the nth call.
enum class Mode { kOnce, kSticky, kDiskFull, kPowerLoss };

struct Config {
  const char* vfs;      // the VFS under the fault layer, or "sealed" over it
  const char* journal;  // "delete" or "wal"
  Mode mode;
};

std::string ConfigName(const ::testing::TestParamInfo<Config>& info) {
  const char* mode[] = {"Once", "Sticky", "DiskFull", "PowerLoss"};
  return std::string(info.param.vfs) + "_" + info.param.journal + "_" +
         mode[static_cast<int>(info.param.mode)];
}

int Seeds() {
  const char* env = std::getenv("ORVAK_FAULT_SEEDS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 3;
}

// A file whose Sync reports success and does nothing.
class syncSkippingFile : public vfs::File {
 public:
  explicit syncSkippingFile(std::unique_ptr<vfs::File> inner) : inner_(std::move(inner)) {}
  Error Close() override { return inner_->Close(); }
  vfs::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    return inner_->ReadAt(buf, offset);
  }
  Error WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    return inner_->WriteAt(buf, offset);
  }
  Error Truncate(int64_t size) override { return inner_->Truncate(size); }
  Error Sync(vfs::SyncFlag) override { return {}; }
  vfs::Result<int64_t> Size() override { return inner_->Size(); }
  Error Lock(vfs::LockLevel level) override { return inner_->Lock(level); }
  Error Unlock(vfs::LockLevel level) override { return inner_->Unlock(level); }
  vfs::Result<bool> CheckReservedLock() override { return inner_->CheckReservedLock(); }
  int SectorSize() override { return inner_->SectorSize(); }
  vfs::DeviceCharacteristic DeviceCharacteristics() override {
    return inner_->DeviceCharacteristics();
  }

 private:
  std::unique_ptr<vfs::File> inner_;
};

class syncSkippingShmFile final : public syncSkippingFile, public vfs::FileSharedMemory {
 public:
  syncSkippingShmFile(std::unique_ptr<vfs::File> inner, vfs::SharedMemory* shm)
      : syncSkippingFile(std::move(inner)), shm_(shm) {}
  vfs::SharedMemory* SharedMemory() override { return shm_; }

 private:
  vfs::SharedMemory* shm_;
};

// A faulty VFS: over inner, the files opened with the flag skip leave out
// every sync.
class syncSkippingVFS final : public vfs::VFS, public vfs::VFSFilename {
 public:
  syncSkippingVFS(std::shared_ptr<FaultVFS> inner, vfs::OpenFlag skip)
      : inner_(std::move(inner)), skip_(skip) {}

  std::expected<vfs::Opened, Error> Open(std::string_view name, vfs::OpenFlag flags) override {
    return Wrap(inner_->Open(name, flags), flags);
  }
  std::expected<vfs::Opened, Error> OpenFilename(const vfs::Filename& name,
                                                 vfs::OpenFlag flags) override {
    return Wrap(inner_->OpenFilename(name, flags), flags);
  }
  Error Delete(std::string_view name, bool sync_dir) override {
    return inner_->Delete(name, sync_dir);
  }
  vfs::Result<bool> Access(std::string_view name, vfs::AccessFlag flag) override {
    return inner_->Access(name, flag);
  }
  vfs::Result<std::string> FullPathname(std::string_view name) override {
    return inner_->FullPathname(name);
  }

 private:
  std::expected<vfs::Opened, Error> Wrap(std::expected<vfs::Opened, Error> opened,
                                         vfs::OpenFlag flags) {
    if (!opened || !vfs::Has(flags, skip_)) return opened;
    auto* shm = dynamic_cast<vfs::FileSharedMemory*>(opened->file.get());
    if (shm != nullptr) {
      vfs::SharedMemory* memory = shm->SharedMemory();
      opened->file = std::make_unique<syncSkippingShmFile>(std::move(opened->file), memory);
    } else {
      opened->file = std::make_unique<syncSkippingFile>(std::move(opened->file));
    }
    return opened;
  }

  std::shared_ptr<FaultVFS> inner_;
  const vfs::OpenFlag skip_;
};

// Runs of the workload over a fresh fault layer each.
class FaultRuns {
 protected:
  FaultRuns(const char* vfs, const char* journal, std::string name)
      : vfs_(vfs), journal_(journal), name_(std::move(name)) {
    orvakvfs::Register("raw", false);
  }

  bool OnBlockVFS() const { return vfs_ == "raw"; }
  bool Sealed() const { return vfs_ == "sealed"; }
  bool Wal() const { return journal_ == "wal"; }

  // A fresh fault layer, with its seed, and database name for one run; with
  // skip, under a VFS that leaves out the syncs of those files.
  void Fresh(int run, uint64_t seed, vfs::OpenFlag skip = {}) {
    const std::string fault_name = "fault-" + name_;
    fault_ = std::make_shared<FaultVFS>(vfs::Find(Sealed() ? "os" : vfs_), OnBlockVFS(), seed);
    vfs::Register(fault_name, fault_);
    std::string vfs_name = fault_name;
    if (Sealed()) {
      // Registered again for each run, like the fault layer it finds by name.
      vfs_name = "sealed-" + name_;
      sealvfs::Options options;
      options.inner_vfs = fault_name;
      sealvfs::Register(
          vfs_name,
          [](std::string_view) -> std::expected<sealvfs::Secret, Error> {
            std::array<uint8_t, sealvfs::Secret::kKeySize> key;
            key.fill(0x5a);
            return sealvfs::Secret::Key(key);
          },
          options);
    }
    if (skip != vfs::OpenFlag{}) {
      vfs_name = "skipping-" + name_;
      vfs::Register(vfs_name, std::make_shared<syncSkippingVFS>(fault_, skip));
    }
    const std::string file = "db" + std::to_string(run) + "-" + std::to_string(seed);
    const std::string path = OnBlockVFS() ? "/" + file : dir_.File(file);
    uri_ = "file:" + path + "?vfs=" + vfs_name;
    // Without shared memory the block VFS keeps the WAL index in the
    // connection, which needs exclusive locking before the first read.
    if (OnBlockVFS() && Wal()) uri_ += "&_pragma=locking_mode(EXCLUSIVE)";
    uri_ += "&_pragma=cache_size(4)";
    // EXTRA also makes the removal of a committed rollback journal durable
    // (the switch to WAL commits through one, too).
    uri_ += "&_pragma=synchronous(EXTRA)";
  }

  void CreateDatabase() {
    auto c = OpenOrFail(uri_);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Exec("PRAGMA journal_mode=" + journal_).ok());
    ASSERT_TRUE(c->Exec("CREATE TABLE t(txn INTEGER, k INTEGER, v TEXT, b BLOB);"
                        "CREATE INDEX t_v ON t(v);"
                        "CREATE TABLE meta(n INTEGER); INSERT INTO meta VALUES (0)")
                    .ok());
    ASSERT_TRUE(c->Close().ok());
  }

  // Runs the workload until its first error: how many transactions
  // committed, and whether anything failed.
  struct Outcome {
    int committed = 0;
    Error err;
    int64_t calls_at_last_commit = 0;  // counted calls until the last COMMIT returned
  };
  Outcome Workload() {
    Outcome out;
    auto c = Conn::Open(uri_);
    if (!c) {
      out.err = c.error();
      return out;
    }
    for (int i = 1; i <= kTxns && out.err.ok(); ++i) {
      out.err = (*c)->Exec(TxnSQL(i));
      if (out.err.ok()) {
        out.calls_at_last_commit = fault_->Calls(counted_);
        std::string read = QueryText(**c, "SELECT count(*) FROM t");
        if (read.starts_with("error")) out.err = Error::String(read);
        ++out.committed;  // the read's failure does not undo the commit
      }
    }
    if (Error err = (*c)->Close(); out.err.ok()) out.err = err;
    return out;
  }

  // What is wrong with the database, reopened, after a run that ended with
  // out: empty when it passes integrity_check and holds the transactions
  // that committed, or one more when something failed.
  std::string Verdict(const Outcome& out) {
    auto c = Conn::Open(uri_);
    if (!c) return "reopen: " + c.error().Text();
    const std::string check = QueryText(**c, "PRAGMA integrity_check");
    const std::string state = QueryText(**c, kStateSQL);
    const Error closed = (*c)->Close();
    if (check != "ok\n") return "integrity_check: " + check;
    if (!closed.ok()) return "close: " + closed.Text();
    if (out.err.ok() ? state == Expected(kTxns)
                     : state == Expected(out.committed) || state == Expected(out.committed + 1)) {
      return "";
    }
    return std::to_string(out.committed) + " committed, " + out.err.Text() + ", but:\n" + state;
  }

  const std::string vfs_;
  const std::string journal_;
  const std::string name_;
  // On tmpfs where there is one: the workload syncs hundreds of times per
  // test, and the durability model is the fault layer's, not the disk's.
  TempDir dir_{std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : ""};
  std::shared_ptr<FaultVFS> fault_;
  std::string uri_;
  uint32_t counted_ = testing::kAll;  // the kinds of call that n counts
};

class FaultInjection : public FaultRuns, public ::testing::TestWithParam<Config> {
 protected:
  FaultInjection() : FaultRuns(GetParam().vfs, GetParam().journal, ConfigName({GetParam(), 0})) {}
};

TEST_P(FaultInjection, EveryCallOfTheWorkload) {
  // A clean run counts the calls.
  Fresh(0, 0);
  CreateDatabase();
  fault_->Disarm();
  const Outcome clean = Workload();
  ASSERT_TRUE(clean.err.ok()) << clean.err.Text();
  ASSERT_EQ(clean.committed, kTxns);
  if (Sealed()) {
    // The sealed files went through the fault layer, sealed.
    const std::string db = uri_.substr(5, uri_.find('?') - 5);
    const std::vector<std::string> names = fault_->Names();
    EXPECT_NE(std::find(names.begin(), names.end(), db), names.end());
    EXPECT_NE(
        std::find(names.begin(), names.end(), db + (Wal() ? "-wal-sealed" : "-journal-sealed")),
        names.end());
    EXPECT_TRUE(testing::ReadFile(db).starts_with("orvak sealed"));
  }
  const uint32_t ops = GetParam().mode == Mode::kDiskFull ? testing::kWrite : testing::kAll;
  counted_ = ops;
  const int64_t calls = fault_->Calls(ops);
  ASSERT_GT(calls, 10);

  const bool power = GetParam().mode == Mode::kPowerLoss;
  const int seeds = power ? Seeds() : 1;
  int tolerated = 0;
  FaultVFS::Fates fates;
  for (int64_t n = 1; n <= calls + 1; ++n) {
    for (int seed = 1; seed <= seeds; ++seed) {
      Fresh(static_cast<int>(n), static_cast<uint64_t>(seed));
      CreateDatabase();
      if (power) {
        fault_->CutPowerAt(testing::kAll, n);
      } else if (GetParam().mode == Mode::kDiskFull) {
        fault_->FailAt(ops, n, vfs::ErrorCode::FULL, true);
      } else {
        fault_->FailAt(ops, n, vfs::ErrorCode::OK, GetParam().mode == Mode::kSticky);
      }
      const Outcome out = Workload();
      const bool hit = fault_->Failures() > 0;
      if (power) {
        const FaultVFS::Fates f = fault_->PowerLoss();
        fates.kept += f.kept;
        fates.old += f.old;
        fates.garbage += f.garbage;
      } else {
        fault_->Disarm();
      }
      if (n > calls) {
        EXPECT_FALSE(hit);
        EXPECT_TRUE(out.err.ok()) << out.err.Text();
      }
      // After the last commit SQLite reports no failure of an unlock or of
      // the checkpoint that close attempts: the transactions are safe by then.
      if (hit && out.err.ok() && n <= out.calls_at_last_commit) ++tolerated;
      EXPECT_EQ(Verdict(out), "") << "fault at call " << n << ", seed " << seed << ": "
                                  << out.err.Text();
      if (HasFailure()) return;
    }
  }
  // Only a once-failing call can be tolerated (SQLite retries some and
  // ignores others); a failure that lasts must reach the caller.
  if (GetParam().mode != Mode::kOnce) {
    EXPECT_EQ(tolerated, 0);
  }
  // The power losses did leave unsynced sectors behind in every fate.
  if (power) {
    EXPECT_GT(fates.kept, 0);
    EXPECT_GT(fates.old, 0);
    EXPECT_GT(fates.garbage, 0);
  }
  RecordProperty("calls", static_cast<int>(calls));
  RecordProperty("tolerated", tolerated);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultInjection,
    ::testing::Values(
        Config{"os", "delete", Mode::kOnce}, Config{"os", "delete", Mode::kSticky},
        Config{"os", "delete", Mode::kDiskFull}, Config{"os", "delete", Mode::kPowerLoss},
        Config{"os", "wal", Mode::kOnce}, Config{"os", "wal", Mode::kSticky},
        Config{"os", "wal", Mode::kDiskFull}, Config{"os", "wal", Mode::kPowerLoss},
        Config{"raw", "delete", Mode::kOnce}, Config{"raw", "delete", Mode::kSticky},
        Config{"raw", "delete", Mode::kDiskFull}, Config{"raw", "delete", Mode::kPowerLoss},
        Config{"raw", "wal", Mode::kOnce}, Config{"raw", "wal", Mode::kSticky},
        Config{"raw", "wal", Mode::kDiskFull}, Config{"raw", "wal", Mode::kPowerLoss},
        Config{"sealed", "delete", Mode::kOnce}, Config{"sealed", "delete", Mode::kSticky},
        Config{"sealed", "delete", Mode::kDiskFull}, Config{"sealed", "delete", Mode::kPowerLoss},
        Config{"sealed", "wal", Mode::kOnce}, Config{"sealed", "wal", Mode::kSticky},
        Config{"sealed", "wal", Mode::kDiskFull}, Config{"sealed", "wal", Mode::kPowerLoss}),
    ConfigName);

// A VFS that leaves out the syncs of one kind of file, under the same power
// losses: some run must end with a database that lost a committed
// transaction, holds half of one, or fails integrity_check.
struct skipCase {
  const char* name;
  const char* journal;
  vfs::OpenFlag skip;  // the files whose syncs are left out
};

class SkippedSync : public FaultRuns, public ::testing::TestWithParam<skipCase> {
 protected:
  SkippedSync() : FaultRuns("os", GetParam().journal, GetParam().name) {}
};

TEST_P(SkippedSync, IsCaughtByPowerLoss) {
  Fresh(0, 0, GetParam().skip);
  CreateDatabase();
  fault_->Disarm();
  const Outcome clean = Workload();
  ASSERT_TRUE(clean.err.ok()) << clean.err.Text();
  const int64_t calls = fault_->Calls(testing::kAll);
  int caught = 0;
  std::string first;
  for (int64_t n = 1; n <= calls; ++n) {
    for (int seed = 1; seed <= Seeds(); ++seed) {
      Fresh(static_cast<int>(n), static_cast<uint64_t>(seed), GetParam().skip);
      CreateDatabase();
      fault_->CutPowerAt(testing::kAll, n);
      const Outcome out = Workload();
      fault_->PowerLoss();
      const std::string verdict = Verdict(out);
      if (verdict.empty()) continue;
      if (caught++ == 0) first = "power lost at call " + std::to_string(n) + ": " + verdict;
    }
  }
  EXPECT_GT(caught, 0) << "no power loss showed the missing syncs";
  RecordProperty("caught", caught);
  RecordProperty("first", first);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SkippedSync,
    ::testing::Values(skipCase{"RollbackJournal", "delete", vfs::OpenFlag::MAIN_JOURNAL},
                      skipCase{"DatabaseInRollbackMode", "delete", vfs::OpenFlag::MAIN_DB},
                      skipCase{"WriteAheadLog", "wal", vfs::OpenFlag::WAL},
                      skipCase{"DatabaseInWalMode", "wal", vfs::OpenFlag::MAIN_DB}),
    [](const ::testing::TestParamInfo<skipCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orvak

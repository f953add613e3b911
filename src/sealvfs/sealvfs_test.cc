// Sealed database files through the real engine and real files: keys, the
// format on disk, exact sizes, tamper evidence, torn journal and WAL tails,
// and Rekey.
#include "orvak/sealvfs/sealvfs.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "orvak/backup.h"
#include "orvak/conn.h"
#include "orvak/stmt.h"
#include "orvak/vfs/vfs.h"
#include "sealvfs/crypto.h"
#include "sealvfs/sealed_file.h"
#include "util/child.h"
#include "util/conn_testing.h"
#include "util/temp_dir.h"

namespace orvak::sealvfs {
namespace {

using testing::TempDir;

constexpr int64_t kRecordsAt = 1536;
constexpr int64_t kRecordSize = 4124;
constexpr ScryptParams kFastScrypt{10, 8, 1};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

Secret KeyOf(uint8_t fill) {
  std::array<uint8_t, Secret::kKeySize> k;
  k.fill(fill);
  return Secret::Key(k);
}

// The error a statement on c gives, or success when it returns its row.
Error StepError(Conn& c, const std::string& sql) {
  auto p = c.Prepare(sql);
  if (!p.has_value()) return p.error();
  p->stmt->Step();
  return p->stmt->Err();
}

// Secrets by database path, handed out by the provider of the VFS "sealed-test".
class keyring {
 public:
  static keyring& Get() {
    static keyring* k = [] {
      auto* ring = new keyring;
      Register("sealed-test", [ring](std::string_view db) -> std::expected<Secret, Error> {
        std::lock_guard lock(ring->mu_);
        auto it = ring->secrets_.find(std::string(db));
        if (it == ring->secrets_.end()) return std::unexpected(Error::String("sqlite3: no key"));
        return it->second;
      });
      return ring;
    }();
    return *k;
  }
  void Set(const std::string& path, const Secret& s) {
    std::lock_guard lock(mu_);
    secrets_.insert_or_assign(path, s);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Secret> secrets_;
};

std::string Uri(const std::string& path) { return "file:" + path + "?vfs=sealed-test"; }

class SealedTest : public ::testing::Test {
 protected:
  SealedTest() { keyring::Get(); }

  // A database at name under secret with rows 0..n-1 of 300-byte payloads.
  std::string Make(const std::string& name, const Secret& secret, int n = 200,
                   const char* mode = "delete") {
    const std::string path = dir_.File(name);
    keyring::Get().Set(path, secret);
    auto c = OpenOrFail(Uri(path));
    if (c == nullptr) return path;
    EXPECT_TRUE(c->Exec(std::string("PRAGMA journal_mode=") + mode).ok());
    EXPECT_TRUE(c->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT)").ok());
    EXPECT_TRUE(
        c->Exec("WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                std::to_string(n - 1) +
                ") INSERT INTO t SELECT i, printf('secret-%05d-', i) || "
                "hex(zeroblob(144)) FROM s")
            .ok());
    EXPECT_TRUE(c->Close().ok());
    return path;
  }

  TempDir dir_;
};

TEST_F(SealedTest, DatabaseRoundTripsAndNothingReadableIsOnDisk) {
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    const std::string path = Make(std::string("rt-") + mode + ".db", KeyOf(1), 200, mode);
    const std::string raw = ReadFile(path);
    EXPECT_EQ(raw.substr(0, 12), "orvak sealed");
    EXPECT_EQ(raw.find("secret-"), std::string::npos);
    EXPECT_EQ(raw.find("SQLite format 3"), std::string::npos);
    auto c = OpenOrFail(Uri(path));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(QueryText(*c, "SELECT count(*), min(b), max(id) FROM t"),
              "200|secret-00000-" + std::string(288, '0') + "|199\n");
    EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
  }
}

TEST_F(SealedTest, WrongSecretFailsTheOpenWithAClearError) {
  const std::string path = Make("wrong.db", Secret::Passphrase("correct horse", kFastScrypt));
  const std::string raw = ReadFile(path);
  EXPECT_EQ(raw[40], 1);   // scrypt
  EXPECT_EQ(raw[41], 10);  // log2 N
  const Secret wrong[] = {Secret::Passphrase("correct horsf", kFastScrypt), KeyOf(7)};
  for (const Secret& s : wrong) {
    keyring::Get().Set(path, s);
    auto c = Conn::Open(Uri(path));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Code(), ErrorCode::CANTOPEN);
    EXPECT_NE(c.error().Text().find("sqlite3: sealed database: wrong key"), std::string::npos)
        << c.error().Text();
    EXPECT_EQ(c.error().Text().find("correct"), std::string::npos);
  }
  keyring::Get().Set(path, Secret::Passphrase("correct horse", kFastScrypt));
  auto c = OpenOrFail(Uri(path));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "200\n");
}

// Creating or rekeying a database under scrypt parameters its next open
// would refuse is refused before anything is written, with the reason: it
// once made a database that worked once and then read as "damaged header".
TEST_F(SealedTest, ScryptParametersOutsideTheFormatAreRefusedUpFront) {
  const ScryptParams bad[] = {{10, 1, 1025}, {10, 2, 513}, {25, 1, 1}, {0, 8, 1}, {10, 0, 1}};
  const std::string good = Make("rekey-bad.db", KeyOf(11), 10);
  const std::string before = ReadFile(good);
  for (const ScryptParams& params : bad) {
    SCOPED_TRACE(std::to_string(params.log2_n) + " " + std::to_string(params.r) + " " +
                 std::to_string(params.p));
    const std::string path = dir_.File("bad-" + std::to_string(params.log2_n) + "-" +
                                       std::to_string(params.r) + "-" + std::to_string(params.p));
    keyring::Get().Set(path, Secret::Passphrase("bad", params));
    auto c = Conn::Open(Uri(path));
    const Error err = c.has_value() ? (*c)->Exec("CREATE TABLE t(x)") : c.error();
    EXPECT_NE(err.Text().find("sealed database: scrypt parameters"), std::string::npos)
        << err.Text();
    EXPECT_EQ(ReadFile(path), "");
    const Error rekey = Rekey(good, KeyOf(11), Secret::Passphrase("bad", params));
    EXPECT_NE(rekey.Text().find("sealed database: scrypt parameters"), std::string::npos)
        << rekey.Text();
  }
  EXPECT_EQ(ReadFile(good), before);
}

// The application bounds the scrypt cost it pays: a header asking for more
// (whoever wrote the file chose it, and scrypt runs before anything is
// authenticated) is refused at once, and nothing is created or rekeyed
// under more. The default bound is four times the default parameters.
TEST_F(SealedTest, ScryptCostAboveTheLimitIsRefusedAtOnce) {
  // A header raised to N=2^20 (1 GiB) by someone without the key.
  const std::string path = Make("costly.db", Secret::Passphrase("cost", kFastScrypt), 10);
  std::string f = ReadFile(path);
  f[41] = 20;
  WriteFile(path, f);
  auto c = Conn::Open(Uri(path));
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Text().find("sealed database: scrypt cost N=2^20 r=8 p=1 (1024 MiB) above "
                                  "this application's limit"),
            std::string::npos)
      << c.error().Text();
  EXPECT_NE(Rekey(path, Secret::Passphrase("cost", kFastScrypt), KeyOf(1))
                .Text()
                .find("above this application's limit"),
            std::string::npos);

  // Under a VFS with a limit of its own: below it a database opens, above it
  // it is neither opened nor created nor rekeyed to.
  static const bool registered = [] {
    Options small;
    small.scrypt_limit = {.max_memory = 2 << 20, .max_work = 1 << 14};
    Register(
        "sealed-test-small",
        [](std::string_view db) -> std::expected<Secret, Error> {
          return Secret::Passphrase("small",
                                    db.ends_with("big.db") ? ScryptParams{12, 8, 1} : kFastScrypt);
        },
        small);
    return true;
  }();
  ASSERT_TRUE(registered);
  const std::string fast = dir_.File("fast.db");
  const std::string big = dir_.File("big.db");
  {
    auto ok = OpenOrFail("file:" + fast + "?vfs=sealed-test-small");
    ASSERT_NE(ok, nullptr);
    ASSERT_TRUE(ok->Exec("CREATE TABLE t(x)").ok());
  }
  auto refused = Conn::Open("file:" + big + "?vfs=sealed-test-small");
  const Error err = refused.has_value() ? (*refused)->Exec("CREATE TABLE t(x)") : refused.error();
  EXPECT_NE(err.Text().find("scrypt cost N=2^12 r=8 p=1 (4 MiB) above"), std::string::npos)
      << err.Text();
  EXPECT_EQ(ReadFile(big), "");
  // A database of 4 MiB made under the default limit does not open here.
  keyring::Get().Set(big, Secret::Passphrase("small", ScryptParams{12, 8, 1}));
  {
    auto made = OpenOrFail(Uri(big));
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(made->Exec("CREATE TABLE t(x)").ok());
  }
  auto again = Conn::Open("file:" + big + "?vfs=sealed-test-small");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Text().find("above this application's limit"), std::string::npos);
  const ScryptLimit small{.max_memory = 2 << 20, .max_work = 1 << 14};
  EXPECT_NE(Rekey(big, Secret::Passphrase("small", {12, 8, 1}), KeyOf(2), small)
                .Text()
                .find("above this application's limit"),
            std::string::npos);
  EXPECT_NE(Rekey(fast, Secret::Passphrase("small", kFastScrypt),
                  Secret::Passphrase("small", {12, 8, 1}), small)
                .Text()
                .find("above this application's limit"),
            std::string::npos);
  // Rekeyed to cheaper parameters under the default limit, it opens there.
  EXPECT_TRUE(
      Rekey(big, Secret::Passphrase("small", {12, 8, 1}), Secret::Passphrase("small", kFastScrypt))
          .ok());
  EXPECT_NE(OpenOrFail("file:" + big + "?vfs=sealed-test-small"), nullptr);
}

TEST_F(SealedTest, PlainDatabaseIsNotASealedOne) {
  const std::string path = dir_.File("plain.db");
  {
    auto c = OpenOrFail(path);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Exec("CREATE TABLE t(x)").ok());
  }
  keyring::Get().Set(path, KeyOf(1));
  auto c = Conn::Open(Uri(path));
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Text().find("sqlite3: not a sealed database"), std::string::npos)
      << c.error().Text();
}

// Every way of changing a sealed database without the key gives an open
// error or IOERR_DATA, never rows.
TEST_F(SealedTest, TamperingIsAnErrorNeverData) {
  const std::string other = ReadFile(Make("other.db", KeyOf(1)));
  const std::string path = Make("victim.db", KeyOf(1));
  const std::string good = ReadFile(path);
  const int64_t blocks = (static_cast<int64_t>(good.size()) - kRecordsAt) / kRecordSize;
  ASSERT_GE(blocks, 8);
  auto rec = [](int64_t n) { return static_cast<size_t>(kRecordsAt + n * kRecordSize); };
  struct tamper {
    const char* name;
    std::function<void(std::string&)> apply;
  };
  const tamper cases[] = {
      {"nonce of block 0", [&](std::string& f) { f[rec(0) + 3] ^= 1; }},
      {"ciphertext of block 0", [&](std::string& f) { f[rec(0) + 12 + 100] ^= 0x80; }},
      {"tag of block 0", [&](std::string& f) { f[rec(1) - 1] ^= 1; }},
      {"ciphertext of a middle block", [&](std::string& f) { f[rec(blocks / 2) + 2000] ^= 4; }},
      {"ciphertext of the last block", [&](std::string& f) { f[rec(blocks - 1) + 4000] ^= 1; }},
      {"blocks 1 and 2 swapped",
       [&](std::string& f) {
         std::string a = f.substr(rec(1), kRecordSize);
         f.replace(rec(1), kRecordSize, f.substr(rec(2), kRecordSize));
         f.replace(rec(2), kRecordSize, a);
       }},
      {"block 1 copied over block 2",
       [&](std::string& f) { f.replace(rec(2), kRecordSize, f.substr(rec(1), kRecordSize)); }},
      {"block 2 from another database under the same key",
       [&](std::string& f) { f.replace(rec(2), kRecordSize, other.substr(rec(2), kRecordSize)); }},
      {"last block cut off", [&](std::string& f) { f.resize(rec(blocks - 1)); }},
      {"last block cut in half", [&](std::string& f) { f.resize(rec(blocks - 1) + 2000); }},
      {"all blocks cut off", [&](std::string& f) { f.resize(kRecordsAt); }},
      {"file identifier", [&](std::string& f) { f[30] ^= 1; }},
      {"version", [&](std::string& f) { f[16] = 2; }},
      {"format identifier", [&](std::string& f) { f[0] = 'O'; }},
      {"key derivation kind", [&](std::string& f) { f[40] = 1; }},
      {"key check", [&](std::string& f) { f[70] ^= 1; }},
      {"reserved header byte", [&](std::string& f) { f[90] ^= 1; }},
      {"header MAC", [&](std::string& f) { f[120] ^= 1; }},
      {"both size slots",
       [&](std::string& f) {
         f[512 + 20] ^= 1;
         f[1024 + 20] ^= 1;
       }},
      {"header cut short", [&](std::string& f) { f.resize(100); }},
  };
  // Without locks (nolock=1, immutable=1) every read is checked as well:
  // those once served a changed block as zeros.
  for (const char* params : {"", "&nolock=1", "&immutable=1"}) {
    for (const tamper& t : cases) {
      SCOPED_TRACE(std::string(t.name) + " " + params);
      std::string f = good;
      t.apply(f);
      ASSERT_NE(f, good);
      WriteFile(path, f);
      auto c = Conn::Open(Uri(path) + params);
      if (!c.has_value()) {
        // The open reads the first page already.
        EXPECT_TRUE(c.error().Code() == ErrorCode::CANTOPEN ||
                    c.error().code() == static_cast<int>(ExtendedErrorCode::IOERR_DATA))
            << c.error().code() << " " << c.error().Text();
        continue;
      }
      auto p = (*c)->Prepare("SELECT sum(length(b)), count(*) FROM t");
      if (!p.has_value()) {
        EXPECT_EQ(p.error().code(), static_cast<int>(ExtendedErrorCode::IOERR_DATA))
            << p.error().Text();
        continue;
      }
      const bool row = p->stmt->Step();
      EXPECT_FALSE(row) << "read " << p->stmt->ColumnRawText(1) << " rows";
      EXPECT_EQ(p->stmt->Err().code(), static_cast<int>(ExtendedErrorCode::IOERR_DATA))
          << p->stmt->Err().Text();
    }
  }
}

// The key of a database stays known to its journal and WAL while any of its
// main files is open in this process: a second open of the same file that
// closes (ATTACH and DETACH, a second connection, a backup reading it) once
// took the key with it, and the first connection's next write failed with
// "journal without its open database" (in WAL even its reads did).
TEST_F(SealedTest, SecondOpenOfADatabaseThatClosesKeepsTheKey) {
  const struct {
    const char* name;
    std::function<void(const std::string& path, Conn& first)> second;
  } ways[] = {
      {"ATTACH then DETACH",
       [](const std::string& path, Conn& first) {
         ASSERT_TRUE(first.Exec("ATTACH '" + Uri(path) + "' AS again").ok());
         EXPECT_EQ(QueryText(first, "SELECT count(*) FROM again.t"), "21\n");
         ASSERT_TRUE(first.Exec("DETACH again").ok());
       }},
      {"a second connection",
       [](const std::string& path, Conn&) {
         auto c = OpenOrFail(Uri(path));
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "21\n");
         ASSERT_TRUE(c->Close().ok());
       }},
      {"a backup reading it",
       [](const std::string&, Conn& first) {
         auto dest = OpenMemory();
         ASSERT_NE(dest, nullptr);
         ASSERT_TRUE(BackupDatabase(*dest, first).ok());
         EXPECT_EQ(QueryText(*dest, "SELECT count(*) FROM t"), "21\n");
       }},
  };
  for (const char* mode : {"delete", "wal"}) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(mode) + ", " + way.name);
      const std::string path =
          Make(std::string("twice-") + mode + "-" + std::to_string(&way - ways) + ".db",
               Secret::Passphrase("twice", kFastScrypt), 20, mode);
      auto first = OpenOrFail(Uri(path));
      ASSERT_NE(first, nullptr);
      ASSERT_TRUE(first->Exec("INSERT INTO t(b) VALUES ('one')").ok());
      way.second(path, *first);
      const Error err = first->Exec("INSERT INTO t(b) VALUES ('two')");
      EXPECT_TRUE(err.ok()) << err.Text();
      EXPECT_EQ(QueryText(*first, "SELECT count(*) FROM t"), "22\n");
    }
  }
}

// A journal or WAL of another database beside a database, both under one
// passphrase (and so under different salts), is reported as another
// database's, not as a wrong key: that once told the shell to forget a key
// that was right.
TEST_F(SealedTest, JournalOfAnotherDatabaseIsNoWrongKey) {
  const Secret pass = Secret::Passphrase("one for both", kFastScrypt);
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    const bool wal = std::string(mode) == "wal";
    const std::string mine = Make(std::string("mine-") + mode + ".db", pass, 50, mode);
    const std::string other = Make(std::string("other-") + mode + ".db", pass, 50, mode);
    const std::string side = wal ? "-wal" : "-journal";
    {
      auto c = OpenOrFail(Uri(other));
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(c->Exec("PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=2; BEGIN; "
                          "UPDATE t SET b = 'other'")
                      .ok());
      WriteFile(mine + side, ReadFile(other + side));
      ASSERT_TRUE(c->Exec("ROLLBACK").ok());
    }
    auto c = Conn::Open(Uri(mine));
    const Error err = c.has_value() ? StepError(**c, "SELECT count(*) FROM t") : c.error();
    EXPECT_NE(err.Text().find(std::string("sealed database: its ") + (wal ? "WAL" : "journal") +
                              " belongs to another database"),
              std::string::npos)
        << err.Text();
    EXPECT_EQ(err.Text().find("wrong key"), std::string::npos) << err.Text();
  }
}

// The VmFlags of the mapping that holds p, from /proc/self/smaps.
std::string VmFlagsAt(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {
      inside = at >= lo && at < hi;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return "";
}

// Secrets and key material lie in memory marked to stay out of core dumps
// (MADV_DONTDUMP, "dd" in smaps); a secret's bytes once sat on the ordinary
// heap, so that a core file of a live process held them.
TEST_F(SealedTest, KeyMaterialStaysOutOfCoreDumps) {
  const Secret pass = Secret::Passphrase("kept out of core files");
  const Secret copy = pass;
  const Secret long_one = Secret::Passphrase(std::string(5000, 'x'));
  const internal::keyBytes key;
  for (const void* p : {static_cast<const void*>(pass.bytes().data()),
                        static_cast<const void*>(copy.bytes().data()),
                        static_cast<const void*>(long_one.bytes().data()),
                        static_cast<const void*>(key.b.data())}) {
    const std::string flags = VmFlagsAt(p);
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  }
}

// A temporary sealed file (opened without a name) follows a plain model
// byte for byte through random writes, truncations and reads, partial
// blocks included.
TEST_F(SealedTest, LogicalSizeIsExact) {
  std::shared_ptr<vfs::VFS> sealed = vfs::Find("sealed-test");
  ASSERT_NE(sealed, nullptr);
  auto opened = sealed->Open("", vfs::OpenFlag::READWRITE | vfs::OpenFlag::CREATE |
                                     vfs::OpenFlag::DELETEONCLOSE | vfs::OpenFlag::TEMP_JOURNAL);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  vfs::File& f = *opened->file;
  std::string model;
  std::mt19937 rng(7);
  auto pick = [&](int64_t hi) { return std::uniform_int_distribution<int64_t>(0, hi)(rng); };
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE(step);
    const int op = static_cast<int>(pick(9));
    if (op < 6) {
      const int64_t off = pick(static_cast<int64_t>(model.size()) + 5000);
      std::string data(static_cast<size_t>(pick(9000) + 1), '\0');
      for (char& ch : data) ch = static_cast<char>(pick(255));
      ASSERT_TRUE(
          f.WriteAt(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), off)
              .ok());
      if (model.size() < static_cast<size_t>(off) + data.size()) model.resize(off + data.size());
      model.replace(static_cast<size_t>(off), data.size(), data);
    } else if (op < 8) {
      const int64_t size = pick(static_cast<int64_t>(model.size()) + 6000);
      ASSERT_TRUE(f.Truncate(size).ok());
      model.resize(static_cast<size_t>(size));
    }
    vfs::Result<int64_t> size = f.Size();
    ASSERT_TRUE(size.err.ok());
    ASSERT_EQ(size.value, static_cast<int64_t>(model.size()));
    const int64_t off = pick(static_cast<int64_t>(model.size()) + 100);
    std::vector<uint8_t> buf(static_cast<size_t>(pick(10000) + 1));
    vfs::Result<size_t> r = f.ReadAt(buf, off);
    const size_t want = off >= static_cast<int64_t>(model.size())
                            ? 0
                            : std::min(buf.size(), model.size() - static_cast<size_t>(off));
    ASSERT_EQ(r.value, want);
    if (want < buf.size()) {
      EXPECT_EQ(r.err.kind(), Error::Kind::kEndOfFile);
    } else {
      EXPECT_TRUE(r.err.ok());
    }
    ASSERT_EQ(std::memcmp(buf.data(), model.data() + (want > 0 ? off : 0), want), 0);
  }
  ASSERT_TRUE(f.Close().ok());
}

// Copies of a database and its journal or WAL taken while a connection is
// in the middle of its work stand for a crash at that moment.
class TornTest : public SealedTest {
 protected:
  // Tears the second half of the last record of the file at path.
  static void TearLastRecord(const std::string& path) {
    std::string f = ReadFile(path);
    ASSERT_GT(f.size(), static_cast<size_t>(kRecordsAt));
    const size_t blocks = (f.size() - kRecordsAt + kRecordSize - 1) / kRecordSize;
    const size_t last = kRecordsAt + (blocks - 1) * kRecordSize;
    for (size_t i = last + (f.size() - last) / 2; i < f.size(); ++i) f[i] = static_cast<char>(0x5a);
    WriteFile(path, f);
  }
};

// With synchronous=FULL the engine pads each commit to a block boundary
// (the file reports 4096-byte sectors that are not powersafe), so the torn
// last block holds only padding and all five transactions survive; with
// NORMAL there is no padding and the fifth loses its commit frame, as it
// would on a plain file with a torn last sector.
TEST_F(TornTest, TornLastWalRecordLosesAtMostTheLastTransaction) {
  const struct {
    const char* synchronous;
    const char* rows;
  } cases[] = {{"FULL", "150\n"}, {"NORMAL", "130\n"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.synchronous);
    const std::string path =
        Make(std::string("wal-") + tc.synchronous + ".db", KeyOf(3), 50, "wal");
    auto c = OpenOrFail(Uri(path));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(
        c->Exec(std::string("PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=") + tc.synchronous)
            .ok());
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(c->Exec("INSERT INTO t(b) SELECT b FROM t WHERE id < 20").ok());
    }
    const std::string copy = dir_.File(std::string("copy-") + tc.synchronous + ".db");
    WriteFile(copy, ReadFile(path));
    WriteFile(copy + "-wal", ReadFile(path + "-wal"));
    ASSERT_TRUE(c->Close().ok());
    TearLastRecord(copy + "-wal");
    keyring::Get().Set(copy, KeyOf(3));
    auto r = OpenOrFail(Uri(copy));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(QueryText(*r, "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(QueryText(*r, "SELECT count(*) FROM t"), tc.rows);
  }
}

TEST_F(TornTest, TornLastJournalRecordRollsBackLikeAPlainFile) {
  const std::string path = Make("j.db", KeyOf(4), 300, "delete");
  const std::string before = [&] {
    auto c = OpenOrFail(Uri(path));
    return c == nullptr ? std::string() : QueryText(*c, "SELECT count(*), sum(length(b)) FROM t");
  }();
  auto c = OpenOrFail(Uri(path));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Exec("BEGIN; UPDATE t SET b = 'changed' WHERE id % 3 = 0").ok());
  const std::string copy = dir_.File("copy.db");
  WriteFile(copy, ReadFile(path));
  WriteFile(copy + "-journal", ReadFile(path + "-journal"));
  ASSERT_TRUE(c->Exec("ROLLBACK").ok());
  ASSERT_TRUE(c->Close().ok());
  TearLastRecord(copy + "-journal");
  keyring::Get().Set(copy, KeyOf(4));
  auto r = OpenOrFail(Uri(copy));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(QueryText(*r, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(QueryText(*r, "SELECT count(*), sum(length(b)) FROM t"), before);
}

// A record of a journal or WAL changed anywhere but in its torn tail (the
// block holding its end, or a record cut short) is IOERR_DATA: it once read
// as zeros, at which the engine stopped as at a torn write, so that one
// flipped bit dropped every commit of a WAL, or left a hot journal's
// transaction half rolled back.
TEST_F(TornTest, ChangedJournalOrWalRecordIsAnError) {
  for (const char* mode : {"wal", "delete"}) {
    const bool wal = std::string(mode) == "wal";
    const std::string path = Make(std::string("changed-") + mode + ".db", KeyOf(8), 300, mode);
    const std::string before = [&] {
      auto c = OpenOrFail(Uri(path));
      return c == nullptr ? std::string() : QueryText(*c, "SELECT count(*), sum(length(b)) FROM t");
    }();
    const std::string side = path + (wal ? "-wal" : "-journal");
    std::string db, log;
    {
      auto c = OpenOrFail(Uri(path));
      ASSERT_NE(c, nullptr);
      if (wal) {
        // Twenty commits, all in the WAL.
        ASSERT_TRUE(c->Exec("PRAGMA wal_autocheckpoint=0").ok());
        for (int i = 0; i < 20; ++i) {
          ASSERT_TRUE(c->Exec("INSERT INTO t(b) SELECT b FROM t WHERE id < 10").ok());
        }
      } else {
        // A hot journal: the tiny cache spills changed pages into the
        // database after syncing the journal.
        ASSERT_TRUE(c->Exec("PRAGMA cache_size=2; BEGIN; UPDATE t SET b = 'changed'").ok());
      }
      db = ReadFile(path);
      log = ReadFile(side);
      if (!wal) {
        ASSERT_TRUE(c->Exec("ROLLBACK").ok());
      }
      ASSERT_TRUE(c->Close().ok());
    }
    const int64_t blocks = (static_cast<int64_t>(log.size()) - kRecordsAt) / kRecordSize;
    ASSERT_GE(blocks, 4);
    for (const int64_t block : {int64_t{0}, int64_t{1}, blocks / 2, blocks - 2}) {
      SCOPED_TRACE(std::string(mode) + " block " + std::to_string(block));
      const std::string copy = dir_.File(std::string("changed-copy-") + mode + ".db");
      std::string changed = log;
      changed[static_cast<size_t>(kRecordsAt + block * kRecordSize + 500)] ^= 1;
      WriteFile(copy, db);
      WriteFile(copy + (wal ? "-wal" : "-journal"), changed);
      keyring::Get().Set(copy, KeyOf(8));
      auto c = Conn::Open(Uri(copy));
      const Error err = c.has_value() ? StepError(**c, "SELECT count(*) FROM t") : c.error();
      EXPECT_EQ(err.code(), static_cast<int>(ExtendedErrorCode::IOERR_DATA)) << err.Text();
      if (c.has_value()) {
        ASSERT_TRUE((*c)->Close().ok());
      }
      // Put right, the same files open and read as the writer left them.
      WriteFile(copy, db);
      WriteFile(copy + (wal ? "-wal" : "-journal"), log);
      auto r = OpenOrFail(Uri(copy));
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(QueryText(*r, "PRAGMA integrity_check"), "ok\n");
      EXPECT_EQ(QueryText(*r, "SELECT count(*) FROM t"), wal ? "500\n" : "300\n");
      if (!wal) {
        EXPECT_EQ(QueryText(*r, "SELECT count(*), sum(length(b)) FROM t"), before);
      }
    }
  }
}

// After a checkpoint the engine starts the WAL over from its first byte,
// rewriting records in place. A crash in the middle of such a write leaves
// a torn record where the earlier, longer WAL had stale ones; it lies past
// the end of the WAL begun anew, so the database opens with every commit
// of that WAL, as after a torn append (once it failed as a changed record).
TEST_F(TornTest, TornRecordOfAWalStartedOverIsItsTail) {
  const std::string path = Make("restart.db", KeyOf(9), 50, "wal");
  auto c = OpenOrFail(Uri(path));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Exec("PRAGMA wal_autocheckpoint=0").ok());
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(c->Exec("INSERT INTO t(b) SELECT b FROM t WHERE id < 10").ok());
  }
  ASSERT_EQ(QueryText(*c, "PRAGMA wal_checkpoint(PASSIVE)").substr(0, 2), "0|");
  ASSERT_TRUE(c->Exec("INSERT INTO t(b) VALUES ('first after')").ok());
  const std::string db = ReadFile(path);
  const std::string a = ReadFile(path + "-wal");
  ASSERT_TRUE(c->Exec("INSERT INTO t(b) SELECT b FROM t WHERE id < 10").ok());
  const std::string b = ReadFile(path + "-wal");
  ASSERT_TRUE(c->Close().ok());
  ASSERT_EQ(a.size(), b.size());  // the second commit rewrote records in place
  // The records the second commit wrote; the first of them may hold the end
  // of the first commit.
  std::vector<size_t> written;
  for (size_t at = kRecordsAt; at + kRecordSize <= a.size(); at += kRecordSize) {
    if (a.compare(at, kRecordSize, b, at, kRecordSize) != 0) written.push_back(at);
  }
  ASSERT_GE(written.size(), 3u);
  // Killed as it wrote the second of them: new bytes up to a page boundary
  // of the OS, the old ones after; the size slots as the first commit left.
  std::string torn = a;
  const size_t at = written[1];
  const size_t boundary = (at / 4096 + 1) * 4096;
  torn.replace(at, boundary - at, b, at, boundary - at);
  const std::string copy = dir_.File("restart-copy.db");
  WriteFile(copy, db);
  WriteFile(copy + "-wal", torn);
  keyring::Get().Set(copy, KeyOf(9));
  auto r = OpenOrFail(Uri(copy));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(QueryText(*r, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(QueryText(*r, "SELECT count(*), sum(b = 'first after') FROM t"), "351|1\n");
}

// A journal's header block is sealed once, as the journal begins, and never
// rewritten: a crash in the middle of rewriting it would tear a record that
// holds what a hot journal needs, which reads as an error. (The engine once
// rewrote it at every sync of the journal, to record its number of pages.)
TEST_F(TornTest, JournalHeaderBlockIsWrittenOnce) {
  const std::string path = Make("header-once.db", KeyOf(10), 300);
  auto c = OpenOrFail(Uri(path));
  ASSERT_NE(c, nullptr);
  const auto header_record = [&] {
    return ReadFile(path + "-journal").substr(kRecordsAt, kRecordSize);
  };
  ASSERT_TRUE(c->Exec("BEGIN; UPDATE t SET b = 'first' WHERE id < 5").ok());
  const std::string first = header_record();
  ASSERT_EQ(first.size(), static_cast<size_t>(kRecordSize));
  // The tiny cache spills: the journal is synced and the database written.
  ASSERT_TRUE(c->Exec("PRAGMA cache_size=2; UPDATE t SET b = 'changed'").ok());
  EXPECT_EQ(header_record(), first);
  ASSERT_TRUE(c->Exec("COMMIT").ok());
  EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t WHERE b = 'changed'"), "300\n");
}

// A writer killed while it rewrote a database block leaves that record torn
// where its positioned write crossed a 4096-byte page of the OS (records
// are 4124 bytes): new bytes before the page boundary, old ones after. The
// hot journal restores the block, but the engine peeks at the header of
// block 0 as it opens, before any lock; that peek once failed the open with
// a disk I/O error. Torn block 0 or a middle block, the database opens,
// rolls back and reads as before; untouched, a torn record stays an error.
TEST_F(TornTest, TornDatabaseRecordBesideItsHotJournalRollsBack) {
  const std::string path = Make("torn.db", KeyOf(6), 300);
  const std::string before = [&] {
    auto c = OpenOrFail(Uri(path));
    return c == nullptr ? std::string() : QueryText(*c, "SELECT count(*), sum(length(b)) FROM t");
  }();
  auto c = OpenOrFail(Uri(path));
  ASSERT_NE(c, nullptr);
  // user_version journals block 0; the tiny cache spills pages into the
  // database after syncing the journal, which is hot from then on.
  ASSERT_TRUE(
      c->Exec("PRAGMA cache_size=2; BEGIN; PRAGMA user_version=7; UPDATE t SET b = 'changed'")
          .ok());
  const std::string db = ReadFile(path);
  const std::string journal = ReadFile(path + "-journal");
  ASSERT_TRUE(c->Exec("ROLLBACK").ok());
  ASSERT_TRUE(c->Close().ok());
  const int64_t blocks = (static_cast<int64_t>(db.size()) - kRecordsAt) / kRecordSize;
  ASSERT_GE(blocks, 8);
  for (const int64_t block : {int64_t{0}, blocks / 2}) {
    SCOPED_TRACE(block);
    const int64_t at = kRecordsAt + block * kRecordSize;
    const int64_t boundary = (at / 4096 + 1) * 4096;  // the page boundary inside the record
    std::string torn = db;
    for (int64_t i = boundary; i < at + kRecordSize; ++i) torn[static_cast<size_t>(i)] ^= 0x5a;
    const std::string copy = dir_.File("torn-" + std::to_string(block) + ".db");
    WriteFile(copy, torn);
    WriteFile(copy + "-journal", journal);
    keyring::Get().Set(copy, KeyOf(6));
    auto r = OpenOrFail(Uri(copy));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(QueryText(*r, "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(QueryText(*r, "PRAGMA user_version"), "0\n");
    EXPECT_EQ(QueryText(*r, "SELECT count(*), sum(length(b)) FROM t"), before);
    ASSERT_TRUE(r->Close().ok());
    // Without the journal nothing restores the record: it is tampering.
    WriteFile(copy, torn);
    std::remove((copy + "-journal").c_str());
    auto t = Conn::Open(Uri(copy));
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    auto p = (*t)->Prepare("SELECT sum(length(b)) FROM t");
    const Error err = p.has_value() ? (p->stmt->Step(), p->stmt->Err()) : p.error();
    EXPECT_EQ(err.code(), static_cast<int>(ExtendedErrorCode::IOERR_DATA)) << err.Text();
  }
}

// A journal or WAL cut anywhere inside its header region (a crash while it
// was created) holds no record: it reads as an empty file beside its
// database, which opens, reads as it was and takes a new transaction that
// writes the journal or WAL over again. A cut inside the 128-byte header
// once failed the open as "not a sealed database".
TEST_F(TornTest, JournalOrWalCutInsideItsHeaderIsEmpty) {
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    const std::string path = Make(std::string("cut-") + mode + ".db", KeyOf(7), 100, mode);
    // A real journal of this database: its header is valid under the key.
    std::string header;
    {
      auto c = OpenOrFail(Uri(path));
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(c->Exec("PRAGMA journal_mode=delete; BEGIN; UPDATE t SET b = 'x'").ok());
      header = ReadFile(path + "-journal").substr(0, 1056);
      ASSERT_TRUE(c->Exec(std::string("ROLLBACK; PRAGMA journal_mode=") + mode).ok());
      ASSERT_TRUE(c->Close().ok());
    }
    ASSERT_EQ(header.size(), 1056u);
    const std::string db = ReadFile(path);
    const std::string side = path + (std::string(mode) == "wal" ? "-wal" : "-journal");
    std::vector<size_t> cuts;
    for (size_t n = 1; n <= 128; ++n) cuts.push_back(n);
    for (size_t n : {512, 544, 1024, 1055}) cuts.push_back(n);
    for (const size_t cut : cuts) {
      SCOPED_TRACE(cut);
      WriteFile(path, db);
      WriteFile(side, header.substr(0, cut));
      auto c = OpenOrFail(Uri(path));
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
      EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "100\n");
      ASSERT_TRUE(c->Exec("INSERT INTO t(b) VALUES ('after')").ok());
      EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "101\n");
      ASSERT_TRUE(c->Close().ok());
    }
    // Nor does Rekey take such a file for one the database still needs.
    for (const size_t cut : {1, 127, 128, 1055}) {
      SCOPED_TRACE(cut);
      WriteFile(side, header.substr(0, cut));
      EXPECT_TRUE(Rekey(path, KeyOf(7), KeyOf(7)).ok());
    }
  }
}

TEST_F(SealedTest, RekeyRewritesUnderTheNewSecret) {
  const Secret pass = Secret::Passphrase("old phrase", kFastScrypt);
  const std::string path = Make("rekey.db", pass, 300, "wal");
  const std::string before = ReadFile(path);
  // A stale file of a rekey that crashed before its rename (the start of a
  // sealed file) is removed and changes nothing.
  WriteFile(path + "-rekey", before.substr(0, 3000));
  {
    keyring::Get().Set(path, pass);
    auto c = OpenOrFail(Uri(path));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Rekey(path, pass, KeyOf(9)).code(), static_cast<int>(ErrorCode::BUSY));
  }
  EXPECT_NE(Rekey(path, KeyOf(8), KeyOf(9)).Text().find("wrong key"), std::string::npos);
  ASSERT_TRUE(Rekey(path, pass, KeyOf(9)).ok());
  const std::string after = ReadFile(path);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_NE(after.substr(24, 16), before.substr(24, 16));  // a new file identifier
  EXPECT_EQ(after[40], 0);
  keyring::Get().Set(path, pass);
  EXPECT_FALSE(Conn::Open(Uri(path)).has_value());
  keyring::Get().Set(path, KeyOf(9));
  auto c = OpenOrFail(Uri(path));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "300\n");
  EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
  ASSERT_TRUE(c->Exec("INSERT INTO t(b) VALUES ('after rekey')").ok());
}

// The "-rekey" file is made new (O_EXCL, O_NOFOLLOW): a name placed there
// beforehand that is not a leftover of a rekey (a hard link to another
// file, a symbolic link, a file of other content) is refused and left as it
// was, and so is the database; a link to precious.txt once had it
// overwritten with the rekeyed database.
TEST_F(SealedTest, RekeyRefusesAFilePlacedInItsWay) {
  const std::string path = Make("planted.db", KeyOf(12), 50);
  const std::string before = ReadFile(path);
  const std::string precious = dir_.File("precious.txt");
  const std::string rekey = path + "-rekey";
  const struct {
    const char* name;
    std::function<void()> plant;
  } plants[] = {
      {"hard link", [&] { ASSERT_EQ(link(precious.c_str(), rekey.c_str()), 0); }},
      {"symbolic link", [&] { ASSERT_EQ(symlink(precious.c_str(), rekey.c_str()), 0); }},
      {"a file of other content", [&] { WriteFile(rekey, "not a sealed file"); }},
      {"a directory", [&] { ASSERT_EQ(mkdir(rekey.c_str(), 0700), 0); }},
      {"a hard link to a leftover",
       [&] {
         WriteFile(precious, before.substr(0, 2000));
         ASSERT_EQ(link(precious.c_str(), rekey.c_str()), 0);
       }},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.name);
    WriteFile(precious, "precious");
    p.plant();
    const std::string kept = ReadFile(precious);
    const Error err = Rekey(path, KeyOf(12), KeyOf(13));
    EXPECT_NE(err.Text().find("is in the way and is no leftover of a rekey"), std::string::npos)
        << err.Text();
    EXPECT_EQ(ReadFile(precious), kept);
    EXPECT_EQ(ReadFile(path), before);
    std::remove(rekey.c_str());
  }
  // Once the name is free, the rekey goes ahead and leaves no "-rekey".
  ASSERT_TRUE(Rekey(path, KeyOf(12), KeyOf(13)).ok());
  EXPECT_NE(access(rekey.c_str(), F_OK), 0);
}

// An open file that has sealed as many blocks under its file identifier as
// random nonces safely allow refuses to write, and says to rekey; Rekey
// gives the database a new identifier, and writes go on. (The limit, 2^31
// seals, is lowered here.)
TEST_F(SealedTest, WritesStopAtTheSealLimitUntilARekey) {
  struct lowered {
    lowered() { internal::SetSealLimit(60); }
    ~lowered() { internal::SetSealLimit(internal::kSealLimit); }
  } limit;
  const struct {
    const char* mode;
    const char* advice;
  } cases[] = {
      {"delete", "rekey the database (sealvfs::Rekey, .rekey in the shell), which gives it a new"},
      {"wal", "close the connections to the database, so that its WAL is made anew"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode);
    const std::string path = Make(std::string("seals-") + tc.mode + ".db", KeyOf(14), 10, tc.mode);
    {
      auto c = OpenOrFail(Uri(path));
      ASSERT_NE(c, nullptr);
      Error err;
      int rows = 0;
      for (; rows < 100 && !err; ++rows) err = c->Exec("INSERT INTO t(b) VALUES (zeroblob(3000))");
      ASSERT_TRUE(err);
      EXPECT_NE(
          err.Text().find("as many as its random nonces safely allow; " + std::string(tc.advice)),
          std::string::npos)
          << err.Text();
      // Nothing half done: the failed transaction is undone.
      EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
      EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), std::to_string(10 + rows - 1) + "\n");
    }
    ASSERT_TRUE(Rekey(path, KeyOf(14), KeyOf(15)).ok());
    keyring::Get().Set(path, KeyOf(15));
    auto c = OpenOrFail(Uri(path));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->Exec("INSERT INTO t(b) VALUES ('after the rekey')").ok());
    EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
  }
}

TEST_F(SealedTest, RekeyRefusesAHotJournal) {
  const std::string path = Make("hot.db", KeyOf(5), 300);
  auto c = OpenOrFail(Uri(path));
  ASSERT_NE(c, nullptr);
  // A tiny cache spills pages into the database mid-transaction, after
  // syncing the journal: the journal is hot from then on.
  ASSERT_TRUE(c->Exec("PRAGMA cache_size=2; BEGIN; UPDATE t SET b = 'x'").ok());
  const std::string copy = dir_.File("hotcopy.db");
  WriteFile(copy, ReadFile(path));
  WriteFile(copy + "-journal", ReadFile(path + "-journal"));
  ASSERT_TRUE(c->Exec("ROLLBACK").ok());
  const Error err = Rekey(copy, KeyOf(5), KeyOf(6));
  EXPECT_NE(err.Text().find("hot journal"), std::string::npos) << err.Text();
  // Opening rolls it back; then Rekey goes ahead.
  keyring::Get().Set(copy, KeyOf(5));
  {
    auto r = OpenOrFail(Uri(copy));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(QueryText(*r, "SELECT count(*) FROM t WHERE b = 'x'"), "0\n");
  }
  EXPECT_TRUE(Rekey(copy, KeyOf(5), KeyOf(6)).ok());
}

// A journal cut inside its first record (a crash as it grew) reads as zeros
// through the sealed file: the engine finds no hot journal, plays nothing
// back and leaves the file. Rekey judges it the same way and removes it; it
// once refused it as hot, which no open and close of the database changed.
TEST_F(SealedTest, RekeyOfAJournalCutInsideItsFirstRecordIsNotRefusedAsHot) {
  const std::string path = Make("cut-first.db", KeyOf(5), 100);
  const std::string journal_path = path + "-journal";
  std::string journal;
  {
    auto c = OpenOrFail(Uri(path));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Exec("BEGIN; UPDATE t SET b = 'x'").ok());
    journal = ReadFile(journal_path);
    ASSERT_TRUE(c->Exec("ROLLBACK").ok());
  }
  ASSERT_GT(journal.size(), static_cast<size_t>(kRecordsAt + kRecordSize));
  const std::string db = ReadFile(path);
  for (const int64_t cut : {kRecordsAt, kRecordsAt + 1, kRecordsAt + kRecordSize - 1}) {
    SCOPED_TRACE(cut);
    WriteFile(path, db);
    WriteFile(journal_path, journal.substr(0, static_cast<size_t>(cut)));
    keyring::Get().Set(path, KeyOf(5));
    {
      auto c = OpenOrFail(Uri(path));
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t WHERE b = 'x'"), "0\n");
    }
    EXPECT_EQ(access(journal_path.c_str(), F_OK), 0);
    const Error err = Rekey(path, KeyOf(5), KeyOf(6));
    EXPECT_TRUE(err.ok()) << err.Text();
    EXPECT_NE(access(journal_path.c_str(), F_OK), 0);
    keyring::Get().Set(path, KeyOf(6));
    auto c = OpenOrFail(Uri(path));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "100\n");
    EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
  }
}

// Both size slots damaged on disk while a connection has the database open
// (a failing disk, another program writing it): the next read is an error,
// never data read under a size nobody wrote.
TEST_F(SealedTest, HeaderDamagedWhileOpenIsAnError) {
  const std::string path = Make("open.db", KeyOf(3));
  auto c = OpenOrFail(Uri(path));
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "200\n");
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  for (const off_t at : {512 + 20, 1024 + 20}) {
    uint8_t byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, at), 1);
    byte ^= 1;
    ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
  }
  close(fd);
  auto p = c->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_FALSE(p->stmt->Step());
  EXPECT_EQ(p->stmt->Err().code(), static_cast<int>(ExtendedErrorCode::IOERR_DATA))
      << p->stmt->Err().Text();
}

// Two connections of one process that open a new sealed database before
// either has written it share its first key: each reads and extends what
// the other wrote, in rollback and in WAL mode.
TEST_F(SealedTest, ConnectionsOpeningANewDatabaseTogetherShareItsKey) {
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    const std::string path = dir_.File(std::string("together-") + mode + ".db");
    keyring::Get().Set(path, KeyOf(9));
    auto a = OpenOrFail(Uri(path));
    auto b = OpenOrFail(Uri(path));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(a->Exec(std::string("PRAGMA journal_mode=") + mode).ok());
    ASSERT_TRUE(a->Exec("CREATE TABLE t(x); INSERT INTO t VALUES ('from a')").ok());
    ASSERT_TRUE(b->Exec("INSERT INTO t VALUES ('from b')").ok());
    EXPECT_EQ(QueryText(*a, "SELECT group_concat(x) FROM t"), "from a,from b\n");
    ASSERT_TRUE(a->Close().ok());
    ASSERT_TRUE(b->Close().ok());
    auto c = OpenOrFail(Uri(path));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "2\n");
  }
}

// While a Rekey rewrites a database (another process, holding the byte that
// marks it), an open is refused as busy rather than reading a file in the
// middle of its rewrite.
TEST_F(SealedTest, OpenDuringARekeyIsBusy) {
  const std::string path = Make("rekeying.db", KeyOf(6), 20);
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = internal::kPresenceByte;
  fl.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
  auto c = Conn::Open(Uri(path));
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ErrorCode::BUSY)) << c.error().Text();
  close(fd);  // the rekey is over
  auto again = OpenOrFail(Uri(path));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(QueryText(*again, "SELECT count(*) FROM t"), "20\n");
}

// scrypt parameters that no header may hold are refused when a database
// would be made under them, not once it exists: its next open would find
// them and refuse it as damaged. Parameters within the limits work.
TEST_F(SealedTest, PassphraseParametersOutsideTheHeaderLimitsMakeNoDatabase) {
  const ScryptParams refused[] = {{0, 8, 1}, {25, 1, 1}, {10, 0, 1}, {10, 1, 0}, {10, 1, 1025}};
  for (const ScryptParams& params : refused) {
    SCOPED_TRACE(::testing::Message() << int{params.log2_n} << " " << params.r << " " << params.p);
    const std::string path = dir_.File("params.db");
    keyring::Get().Set(path, Secret::Passphrase("correct horse", params));
    auto c = Conn::Open(Uri(path));
    Error err = c ? (*c)->Exec("CREATE TABLE t(x)") : c.error();
    EXPECT_NE(err.Text().find("out of range"), std::string::npos) << err.Text();
    if (c) {
      EXPECT_TRUE((*c)->Close().ok());
    }
    unlink(path.c_str());
  }
  const std::string path = Make("limits.db", Secret::Passphrase("correct horse", {10, 1, 1024}), 3);
  auto c = OpenOrFail(Uri(path));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "3\n");
}

// A sealed database on a disk that takes no more (a file size limit, in a
// child): the transaction that needs the room fails, and the database keeps
// every transaction committed before it, intact.
TEST_F(SealedTest, FullDiskFailsTheTransactionAndKeepsTheDatabase) {
  const std::string path = Make("full.db", KeyOf(8), 50);
  const off_t size = static_cast<off_t>(ReadFile(path).size());
  auto child = orvak::testing::Child::Fork([&] {
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    const rlimit limit = {static_cast<rlim_t>(size + 4 * kRecordSize),
                          static_cast<rlim_t>(size + 4 * kRecordSize)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 77;
    auto c = Conn::Open(Uri(path));
    if (!c) return 1;
    if ((*c)->Exec("INSERT INTO t VALUES (1000, 'fits')")) return 2;
    const Error err = (*c)->Exec(
        "WITH RECURSIVE s(i) AS (SELECT 2000 UNION ALL SELECT i + 1 FROM s WHERE i < 4000) "
        "INSERT INTO t SELECT i, hex(zeroblob(300)) FROM s");
    if (!err.Is(ErrorCode::IOERR) && !err.Is(ErrorCode::FULL)) return 3;
    return (*c)->Close() ? 4 : 0;
  });
  const int status = child.Wait();
  if (status == 77) GTEST_SKIP() << "no file size limit here";
  ASSERT_EQ(status, 0);
  auto c = OpenOrFail(Uri(path));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(QueryText(*c, "SELECT count(*), max(id) FROM t"), "51|1000\n");
  EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
}

// Rekey reads and checks the whole file before the rewritten copy takes its
// place: a damaged header or block, or a disk without room for the copy,
// is refused, the database left as it was (and readable under its secret)
// and no "-rekey" file left beside it.
TEST_F(SealedTest, RekeyOfADamagedFileLeavesItAsItWas) {
  const struct {
    const char* name;
    std::vector<size_t> flipped;
    const char* error;
    int code;
  } cases[] = {
      {"both size slots", {512 + 20, 1024 + 20}, "sqlite3: sealed database: damaged header", 0},
      {"header MAC", {120}, "sqlite3: sealed database: damaged header", 0},
      {"ciphertext of a middle block",
       {static_cast<size_t>(kRecordsAt + 5 * kRecordSize + 2000)},
       "sqlite3: disk I/O error",
       static_cast<int>(ExtendedErrorCode::IOERR_DATA)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = Make(std::string("damaged-") + tc.name + ".db", KeyOf(4), 200);
    std::string f = ReadFile(path);
    for (size_t at : tc.flipped) f[at] ^= 1;
    WriteFile(path, f);
    const Error err = Rekey(path, KeyOf(4), KeyOf(5));
    EXPECT_EQ(err.Text(), tc.error);
    EXPECT_EQ(err.code(), tc.code);
    EXPECT_EQ(ReadFile(path), f);
    EXPECT_NE(access((path + "-rekey").c_str(), F_OK), 0);
  }
}

TEST_F(SealedTest, RekeyWithoutRoomForTheCopyLeavesTheDatabase) {
  const std::string path = Make("roomless.db", KeyOf(4), 200);
  const std::string before = ReadFile(path);
  auto child = orvak::testing::Child::Fork([&] {
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    const rlimit limit = {static_cast<rlim_t>(before.size() / 2),
                          static_cast<rlim_t>(before.size() / 2)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 77;
    const Error err = Rekey(path, KeyOf(4), KeyOf(5));
    return err.Text().find("pwrite") != std::string::npos ? 0 : 1;
  });
  const int status = child.Wait();
  if (status == 77) GTEST_SKIP() << "no file size limit here";
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_NE(access((path + "-rekey").c_str(), F_OK), 0);
  auto c = OpenOrFail(Uri(path));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "200\n");
}

// A temporary file (here the temp database) that reaches the seal limit
// fails the write, which the engine undoes; what it says to do fits a file
// that lives only as long as its connection.
TEST_F(SealedTest, TemporaryFileStopsAtTheSealLimit) {
  struct lowered {
    lowered() { internal::SetSealLimit(60); }
    ~lowered() { internal::SetSealLimit(internal::kSealLimit); }
  } limit;
  const std::string path = Make("temp-seals.db", KeyOf(14), 10);
  auto c = OpenOrFail(Uri(path));
  ASSERT_NE(c, nullptr);
  // A small cache makes the engine write the table out as it grows.
  ASSERT_TRUE(
      c->Exec("PRAGMA temp_store=FILE; CREATE TEMP TABLE x(b); PRAGMA temp.cache_size=5").ok());
  Error err;
  for (int i = 0; i < 100 && !err; ++i) err = c->Exec("INSERT INTO x VALUES (zeroblob(3000))");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("as many as its random nonces safely allow; close the connection"),
            std::string::npos)
      << err.Text();
  EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "10\n");
}

}  // namespace
}  // namespace orvak::sealvfs

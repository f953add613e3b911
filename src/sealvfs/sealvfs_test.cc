// Sealed database files through the real engine and real files: keys, the
// format on disk, exact sizes, tamper evidence, the state counter, version
// 1 files, where the WAL index lives, and Rekey. Journals and WALs are in
// sealed_log_test.cc.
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
#include "util/fixture.h"
#include "util/sealed_testing.h"
#include "util/temp_dir.h"

namespace orvak::sealvfs {
namespace {

using testing::DataAt;
using testing::KeyOf;
using testing::keyring;
using testing::kFastScrypt;
using testing::LeafAt;
using testing::PendingAt;
using testing::ReadFile;
using testing::RootSlotAt;
using testing::SealedTest;
using testing::StepError;
using testing::Uri;
using testing::WalSlotAt;
using testing::WriteFile;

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
// error or IOERR_DATA, never rows: also an older copy of one of its parts
// put back alone (a block, its pending entry, a leaf, the slots), which
// once served the older rows.
TEST_F(SealedTest, TamperingIsAnErrorNeverData) {
  const std::string other = ReadFile(Make("other.db", KeyOf(1)));
  const std::string path = Make("victim.db", KeyOf(1));
  const std::string older = ReadFile(path);
  {
    auto c = OpenOrFail(Uri(path));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Exec("UPDATE t SET b = 'later' WHERE id % 50 = 7").ok());
  }
  const std::string good = ReadFile(path);
  const int64_t blocks = [&] {
    auto c = OpenOrFail(Uri(path));
    return c == nullptr ? 0 : std::atoll(QueryText(*c, "PRAGMA page_count").c_str());
  }();
  ASSERT_GE(blocks, 8);
  std::vector<int64_t> changed;  // blocks the update rewrote
  for (int64_t b = 0; b < blocks; ++b) {
    if (older.compare(DataAt(b), 4096, good, DataAt(b), 4096) != 0) changed.push_back(b);
  }
  ASSERT_GE(changed.size(), 2u);
  const int64_t block = changed[1];
  auto from = [](std::string& f, const std::string& src, size_t at, size_t n) {
    f.replace(at, n, src.substr(at, n));
  };
  struct tamper {
    const char* name;
    std::function<void(std::string&)> apply;
  };
  const tamper cases[] = {
      {"a byte of block 0", [&](std::string& f) { f[DataAt(0) + 3] ^= 1; }},
      {"a byte of a middle block", [&](std::string& f) { f[DataAt(blocks / 2) + 2000] ^= 4; }},
      {"a byte of the last block", [&](std::string& f) { f[DataAt(blocks - 1) + 4000] ^= 1; }},
      {"blocks 1 and 2 swapped",
       [&](std::string& f) {
         std::string a = f.substr(DataAt(1), 4096);
         f.replace(DataAt(1), 4096, f.substr(DataAt(2), 4096));
         f.replace(DataAt(2), 4096, a);
       }},
      {"block 1 copied over block 2",
       [&](std::string& f) { f.replace(DataAt(2), 4096, f.substr(DataAt(1), 4096)); }},
      {"block 2 from another database under the same key",
       [&](std::string& f) { from(f, other, DataAt(2), 4096); }},
      {"an older copy of a block", [&](std::string& f) { from(f, older, DataAt(block), 4096); }},
      {"an older copy of a block with its pending entry",
       [&](std::string& f) {
         from(f, older, DataAt(block), 4096);
         from(f, older, PendingAt(block), internal::kEntrySize);
       }},
      {"a byte of the leaf",
       [&](std::string& f) {
         f[LeafAt(0, 0) + 100] ^= 1;
         f[LeafAt(0, 1) + 100] ^= 1;
       }},
      {"an older copy of the leaf",
       [&](std::string& f) {
         from(f, older, LeafAt(0, 0), 4096);
         from(f, older, LeafAt(0, 1), 4096);
       }},
      {"older slots (R and W)", [&](std::string& f) { from(f, older, 4096, 4 * 4096); }},
      {"last block cut off", [&](std::string& f) { f.resize(DataAt(blocks - 1)); }},
      {"last block cut in half", [&](std::string& f) { f.resize(DataAt(blocks - 1) + 2000); }},
      {"all blocks cut off", [&](std::string& f) { f.resize(5 * 4096); }},
      {"all but the header cut off", [&](std::string& f) { f.resize(4096); }},
      {"file identifier", [&](std::string& f) { f[30] ^= 1; }},
      {"version", [&](std::string& f) { f[16] = 3; }},
      {"format identifier", [&](std::string& f) { f[0] = 'O'; }},
      {"key derivation kind", [&](std::string& f) { f[40] = 1; }},
      {"kind", [&](std::string& f) { f[42] = 1; }},
      {"key check", [&](std::string& f) { f[70] ^= 1; }},
      {"database identifier", [&](std::string& f) { f[90] ^= 1; }},
      {"reserved header byte", [&](std::string& f) { f[105] ^= 1; }},
      {"header MAC", [&](std::string& f) { f[120] ^= 1; }},
      {"both R slots",
       [&](std::string& f) {
         f[RootSlotAt(0) + 20] ^= 1;
         f[RootSlotAt(1) + 20] ^= 1;
       }},
      {"both W slots",
       [&](std::string& f) {
         f[WalSlotAt(0) + 10] ^= 1;
         f[WalSlotAt(1) + 10] ^= 1;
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
  // The whole file put back as it was, consistent in itself, reads as it
  // was then: only state kept elsewhere tells (StateCounterGrowsWithEveryChange).
  WriteFile(path, older);
  auto c = OpenOrFail(Uri(path));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t WHERE b = 'later'"), "0\n");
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

// A journal or WAL of another database beside a database is refused as
// another database's, never played back: under one passphrase (and so
// different salts), where it once was taken for a wrong key, which told
// the shell to forget a key that was right; and under one 32-byte key,
// where it once was played into the database.
TEST_F(SealedTest, JournalOfAnotherDatabaseIsRefused) {
  const Secret secrets[] = {Secret::Passphrase("one for both", kFastScrypt), KeyOf(21)};
  for (const Secret& secret : secrets) {
    for (const char* mode : {"delete", "wal"}) {
      const bool wal = std::string(mode) == "wal";
      SCOPED_TRACE(std::string(mode) + (secret.is_passphrase() ? ", passphrase" : ", key"));
      const std::string tag = std::string(mode) + (secret.is_passphrase() ? "-p" : "-k");
      const std::string mine = Make("mine-" + tag + ".db", secret, 50, mode);
      const std::string other = Make("other-" + tag + ".db", secret, 50, mode);
      auto side = [wal](const std::string& db) {
        return wal ? testing::WalOf(db) : testing::JournalOf(db);
      };
      const std::string before = Rows(mine);
      {
        auto c = OpenOrFail(Uri(other));
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(c->Exec("PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=2; BEGIN; "
                            "UPDATE t SET b = 'other'")
                        .ok());
        const std::string log = ReadFile(side(other));
        ASSERT_GT(log.size(), 4096u);
        WriteFile(side(mine), log);
        ASSERT_TRUE(c->Exec("ROLLBACK").ok());
      }
      auto c = Conn::Open(Uri(mine));
      const Error err = c.has_value() ? StepError(**c, "SELECT count(*) FROM t") : c.error();
      EXPECT_NE(err.Text().find(std::string("sealed database: its ") + (wal ? "WAL" : "journal") +
                                " belongs to another database"),
                std::string::npos)
          << err.Text();
      EXPECT_EQ(err.Text().find("wrong key"), std::string::npos) << err.Text();
      if (c.has_value()) {
        ASSERT_TRUE((*c)->Close().ok());
      }
      std::remove(side(mine).c_str());
      EXPECT_EQ(Rows(mine), before);
    }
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

// A forked child never seals with its parent's nonces: the buffer they
// come from is wiped in the child, which otherwise would take the very
// bytes its parent takes next, under the keys both hold.
TEST(SealedNonces, AForkedChildNeverTakesItsParentsNonces) {
  std::array<uint8_t, 12> warm;
  ASSERT_TRUE(internal::FreshNonce(warm).ok());  // the buffer is full now
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  orvak::testing::Child child = orvak::testing::Child::Fork([&] {
    std::array<uint8_t, 12> nonce;
    if (internal::FreshNonce(nonce)) return 1;
    return write(fds[1], nonce.data(), nonce.size()) == 12 ? 0 : 2;
  });
  std::array<uint8_t, 12> mine;
  ASSERT_TRUE(internal::FreshNonce(mine).ok());
  EXPECT_EQ(child.Wait(), 0);
  std::array<uint8_t, 12> theirs;
  ASSERT_EQ(read(fds[0], theirs.data(), theirs.size()), 12);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(mine, theirs);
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

// A database of format version 1, in either journal mode, opens and reads
// as it was written, read only; Rekey converts it to version 2, which then
// takes writes. (Both files were made by the build that wrote version 1.)
TEST_F(SealedTest, Version1FileOpensReadOnlyAndRekeyConvertsIt) {
  for (const char* name : {"sealed_v1_delete.db", "sealed_v1_wal.db"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.File(name);
    WriteFile(path, ReadFile(orvak::testing::FixturePath(name)));
    ASSERT_EQ(ReadFile(path).substr(16, 1), std::string(1, '\1'));
    keyring::Get().Set(path, KeyOf(0x31));
    {
      auto c = OpenOrFail(Uri(path));
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
      EXPECT_EQ(QueryText(*c, "SELECT count(*), sum(length(b)), min(b) FROM t"),
                "40|8600|version one 001" + std::string(200, '0') + "\n");
      const Error err = c->Exec("INSERT INTO t(b) VALUES ('new')");
      EXPECT_TRUE(err.Is(ErrorCode::READONLY)) << err.Text();
    }
    ASSERT_TRUE(Rekey(path, KeyOf(0x31), KeyOf(0x32)).ok());
    EXPECT_EQ(ReadFile(path).substr(16, 1), std::string(1, '\2'));
    keyring::Get().Set(path, KeyOf(0x32));
    auto c = OpenOrFail(Uri(path));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Exec("INSERT INTO t(b) VALUES ('new')").ok());
    EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "41\n");
  }
}

// The state counter on_open gets grows with every change the files record,
// in both journal modes; the whole set of files put back to an older copy
// shows a smaller one, which an application that kept the largest it saw
// can refuse.
TEST_F(SealedTest, StateCounterGrowsWithEveryChange) {
  std::map<std::string, uint64_t> seen;
  keyring::Get().OnOpen([&](std::string_view db, uint64_t counter) -> Error {
    uint64_t& largest = seen[std::string(db)];
    if (counter < largest) return Error::String("sqlite3: an older copy of the database");
    largest = counter;
    return {};
  });
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    const std::string path = Make(std::string("counter-") + mode + ".db", KeyOf(22), 20, mode);
    EXPECT_EQ(seen[path], 0u);  // new, when the first connection opened it
    EXPECT_NE(OpenOrFail(Uri(path)), nullptr);
    const std::string db = ReadFile(path);
    const uint64_t made = seen[path];
    EXPECT_GT(made, 0u);
    {
      auto c = OpenOrFail(Uri(path));
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(c->Exec("INSERT INTO t(b) VALUES ('later')").ok());
    }
    EXPECT_NE(OpenOrFail(Uri(path)), nullptr);
    EXPECT_GT(seen[path], made);
    WriteFile(path, db);
    auto c = Conn::Open(Uri(path));
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(c.error().Text().find("an older copy of the database"), std::string::npos)
        << c.error().Text();
  }
}

// A connection that stays open never reads an older version of a block
// than the one another connection committed: block 0 put back from before
// that commit (its data page and pending entry) is IOERR_DATA at its next
// read, never the older page 1. (A read of the block it had seen once
// checked only the record's nonce, and served its copy of the older bytes.)
TEST_F(SealedTest, OpenConnectionNeverReadsAnOlderBlock) {
  const std::string path = Make("long-lived.db", KeyOf(23), 50);
  auto reader = OpenOrFail(Uri(path));
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(QueryText(*reader, "PRAGMA user_version"), "0\n");
  const std::string before = ReadFile(path);
  {
    auto writer = OpenOrFail(Uri(path));
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->Exec("PRAGMA user_version=7").ok());
  }
  const std::string after = ReadFile(path);
  std::string f = after;
  f.replace(DataAt(0), 4096, before.substr(DataAt(0), 4096));
  f.replace(PendingAt(0), internal::kEntrySize, before.substr(PendingAt(0), internal::kEntrySize));
  ASSERT_NE(f, after);
  WriteFile(path, f);
  auto p = reader->Prepare("PRAGMA user_version");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  if (p->stmt->Step()) {
    EXPECT_EQ(p->stmt->ColumnInt(0), 7) << "an older block 0";
  } else {
    EXPECT_EQ(p->stmt->Err().code(), static_cast<int>(ExtendedErrorCode::IOERR_DATA))
        << p->stmt->Err().Text();
  }
  (void)p->stmt->Close();
  WriteFile(path, after);
  EXPECT_EQ(QueryText(*reader, "PRAGMA user_version"), "7\n");
}

// A connection keeps the blocks it opened in plain, and serves them only
// while their entry in the tree is the one they opened under: after each
// commit of another connection (whose engine page cache holds two pages, so
// that every read reaches the file), in both journal modes and under
// exclusive locking (where the connection's own writes replace its blocks),
// it reads the rows as committed last.
TEST_F(SealedTest, BlocksKeptInPlainFollowEveryCommit) {
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    const std::string path = Make(std::string("kept-") + mode + ".db", KeyOf(25), 600, mode);
    auto reader = OpenOrFail(Uri(path));
    auto writer = OpenOrFail(Uri(path));
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(reader->Exec("PRAGMA cache_size=2").ok());
    const std::string sum = "SELECT sum(length(b)) FROM t";
    ASSERT_EQ(QueryText(*reader, sum), "180600\n");
    for (int round = 1; round <= 3; ++round) {
      ASSERT_TRUE(
          writer->Exec("UPDATE t SET b = b || 'x' WHERE id % 3 != " + std::to_string(round % 3))
              .ok());
      EXPECT_EQ(QueryText(*reader, sum), std::to_string(180600 + 400 * round) + "\n");
    }
    writer.reset();
    ASSERT_TRUE(reader->Exec("PRAGMA locking_mode=EXCLUSIVE").ok());
    for (int round = 1; round <= 2; ++round) {
      ASSERT_TRUE(reader->Exec("UPDATE t SET b = substr(b, 2) WHERE id % 2 = 0").ok());
      EXPECT_EQ(QueryText(*reader, sum), std::to_string(181800 - 300 * round) + "\n");
    }
    reader.reset();
    EXPECT_EQ(Rows(path), "600|181200\n");
  }
}

// The WAL index (page numbers and checksums of plain frames) is not kept
// beside the database, where whoever reaches its files could read it or
// point readers at older frames, but in a folder of this user's that only
// they may enter; a "-shm" file put beside the database changes nothing.
TEST_F(SealedTest, WalIndexStaysAwayFromTheDatabase) {
  const std::string path = Make("index.db", KeyOf(24), 100, "wal");
  auto c = OpenOrFail(Uri(path));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Exec("PRAGMA wal_autocheckpoint=0; UPDATE t SET b = 'in the wal'").ok());
  EXPECT_NE(access((path + "-shm").c_str(), F_OK), 0) << "a -shm file beside the database";
  const std::string folder = "/dev/shm/orvak-sealed-" + std::to_string(geteuid());
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  WriteFile(path + "-shm", std::string(65536, '\x5a'));
  auto other = OpenOrFail(Uri(path));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(QueryText(*other, "SELECT count(*), sum(b = 'in the wal') FROM t"), "100|100\n");
  EXPECT_EQ(QueryText(*other, "PRAGMA integrity_check"), "ok\n");
}

// Each user keeps its own WAL index, so a database in WAL mode that one
// user has open is refused to another, which would otherwise write the same
// WAL under an index of its own; in rollback-journal mode they share it.
TEST_F(SealedTest, AnotherUserIsRefusedAWalDatabaseInUse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  for (const char* mode : {"wal", "delete"}) {
    SCOPED_TRACE(mode);
    const std::string path = Make(std::string("users-") + mode + ".db", KeyOf(25), 10, mode);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    auto mine = OpenOrFail(Uri(path));
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(QueryText(*mine, "SELECT count(*) FROM t"), "10\n");
    orvak::testing::Child child = orvak::testing::Child::Fork([&] {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 77;
      auto c = Conn::Open(Uri(path));
      const std::string seen =
          c ? QueryText(**c, "SELECT count(*) FROM t") : "error: " + c.error().Text();
      if (std::string(mode) == "wal") {
        return seen.find("open by another user") != std::string::npos ? 0 : 3;
      }
      return seen == "10\n" ? 0 : 4;
    });
    const int status = child.Wait();
    if (status == 77) GTEST_SKIP() << "cannot become nobody";
    EXPECT_EQ(status, 0);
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

// A database that has sealed as many blocks under its key as random nonces
// safely allow refuses to write, and says to rekey, however many opens the
// seals took: the count is in the database. Rekey gives it a new key, and
// writes go on. A WAL's generation is bounded by its size, and a checkpoint
// that begins the WAL anew gives it a new key. (The limit, 2^31 seals, is
// lowered here.)
TEST_F(SealedTest, WritesStopAtTheSealLimitUntilANewKey) {
  struct lowered {
    lowered() { internal::SetSealLimit(60); }
    ~lowered() { internal::SetSealLimit(internal::kSealLimit); }
  } limit;
  const struct {
    const char* mode;
    bool reopen;  // a connection of its own for every row
    const char* advice;
  } cases[] = {
      {"delete", false,
       "rekey the database (sealvfs::Rekey, .rekey in the shell), which gives it a new key"},
      {"delete", true,
       "rekey the database (sealvfs::Rekey, .rekey in the shell), which gives it a new key"},
      {"wal", false,
       "checkpoint the database (PRAGMA wal_checkpoint(TRUNCATE)), which begins its WAL anew"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.mode) + (tc.reopen ? ", reopening" : ""));
    const std::string path =
        Make(std::string("seals-") + tc.mode + (tc.reopen ? "-reopen" : "") + ".db", KeyOf(14), 10,
             tc.mode);
    {
      auto c = OpenOrFail(Uri(path));
      ASSERT_NE(c, nullptr);
      Error err;
      int rows = 0;
      for (; rows < 100 && !err; ++rows) {
        if (tc.reopen) {
          ASSERT_TRUE(c->Close().ok());
          c = OpenOrFail(Uri(path));
          ASSERT_NE(c, nullptr);
        }
        err = c->Exec("INSERT INTO t(b) VALUES (zeroblob(3000))");
      }
      ASSERT_TRUE(err);
      EXPECT_NE(
          err.Text().find("as many as its random nonces safely allow; " + std::string(tc.advice)),
          std::string::npos)
          << err.Text();
      // Nothing half done: the failed transaction is undone.
      EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
      EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), std::to_string(10 + rows - 1) + "\n");
      if (std::string_view(tc.mode) == "wal") {
        ASSERT_EQ(QueryText(*c, "PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0\n");
        EXPECT_TRUE(c->Exec("INSERT INTO t(b) VALUES ('after the checkpoint')").ok());
      }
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
  const std::string path = Make("hot.db", KeyOf(5), 4000);
  const std::string before = Rows(path);
  const std::string copy = dir_.File("hotcopy.db");
  CopyInFlight(path, copy);
  const Error err = Rekey(copy, KeyOf(5), KeyOf(6));
  EXPECT_NE(err.Text().find("hot journal"), std::string::npos) << err.Text();
  // Opening rolls it back; then Rekey goes ahead.
  keyring::Get().Set(copy, KeyOf(5));
  EXPECT_EQ(Rows(copy), before);
  EXPECT_TRUE(Rekey(copy, KeyOf(5), KeyOf(6)).ok());
  keyring::Get().Set(copy, KeyOf(6));
  EXPECT_EQ(Rows(copy), before);
}

// A journal cut inside its first record (a crash as it grew) holds nothing
// the database needs: the open plays nothing back and leaves the file.
// Rekey judges it the same way and removes it, instead of refusing it as
// hot, which no open and close of the database would change.
TEST_F(SealedTest, RekeyOfAJournalCutInsideItsFirstRecordIsNotRefusedAsHot) {
  const std::string path = Make("cut-first.db", KeyOf(5), 100);
  const std::string journal_path = testing::JournalOf(path);
  std::string journal;
  {
    auto c = OpenOrFail(Uri(path));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Exec("BEGIN; UPDATE t SET b = 'x'").ok());
    journal = ReadFile(journal_path);
    ASSERT_TRUE(c->Exec("ROLLBACK").ok());
  }
  constexpr int64_t kFirst = internal::kLogRecordsAt;
  ASSERT_GT(journal.size(), static_cast<size_t>(kFirst + internal::kRecordOverhead));
  const std::string db = ReadFile(path);
  for (const int64_t cut : {kFirst, kFirst + 1, kFirst + internal::kRecordOverhead}) {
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
  for (const size_t at : {RootSlotAt(0) + 20, RootSlotAt(1) + 20}) {
    uint8_t byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, static_cast<off_t>(at)), 1);
    byte ^= 1;
    ASSERT_EQ(pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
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
    const rlimit limit = {static_cast<rlim_t>(size + 4 * 4096),
                          static_cast<rlim_t>(size + 4 * 4096)};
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
      {"both R slots",
       {RootSlotAt(0) + 20, RootSlotAt(1) + 20},
       "sqlite3: sealed database: damaged header",
       0},
      {"header MAC", {120}, "sqlite3: sealed database: damaged header", 0},
      {"ciphertext of a middle block",
       {DataAt(5) + 2000},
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

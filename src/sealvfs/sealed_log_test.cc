// Sealed journals and WALs through the real engine and real files: the torn
// tails a crash leaves, changes that are errors, logs bound to their
// database and its state, and programs without the sealed VFS beside a
// crashed database. Copies of a database and its log taken while a
// connection is in the middle of its work stand for a crash at that moment.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/sealvfs/sealvfs.h"
#include "orvak/stmt.h"
#include "util/child.h"
#include "util/conn_testing.h"
#include "util/sealed_testing.h"

namespace orvak::sealvfs {
namespace {

using testing::JournalOf;
using testing::KeyOf;
using testing::keyring;
using testing::ReadFile;
using testing::SealedTest;
using testing::StepError;
using testing::Uri;
using testing::WalOf;
using testing::WriteFile;

constexpr int kIoerrData = static_cast<int>(ExtendedErrorCode::IOERR_DATA);

class SealedLogTest : public SealedTest {
 protected:
  // Copies db and log (by their contents) to a fresh database name, and
  // returns it.
  std::string Place(const std::string& name, const std::string& db, const std::string& log,
                    bool wal, const Secret& secret) {
    const std::string copy = dir_.File(name);
    WriteFile(copy, db);
    WriteFile(wal ? WalOf(copy) : JournalOf(copy), log);
    keyring::Get().Set(copy, secret);
    return copy;
  }
};

// A WAL cut anywhere in the records a transaction appended after the last
// sync (a kill in the middle of its commit) opens with every transaction
// before it, at both synchronous settings: only the cut one is lost. (With
// FULL the engine pads a commit with a copy of its last frame, and syncs in
// the middle of it: a cut in that copy keeps the commit.)
TEST_F(SealedLogTest, WalCutInItsLastTransactionLosesOnlyThatOne) {
  for (const char* sync : {"FULL", "NORMAL"}) {
    SCOPED_TRACE(sync);
    const std::string path = Make(std::string("wal-") + sync + ".db", KeyOf(3), 50, "wal");
    auto c = OpenOrFail(Uri(path));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(
        c->Exec(std::string("PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=") + sync).ok());
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(c->Exec("INSERT INTO t(b) SELECT b FROM t WHERE id < 20").ok());
    }
    const std::string db = ReadFile(path);
    const std::string five = ReadFile(WalOf(path));
    ASSERT_TRUE(c->Exec("INSERT INTO t(b) SELECT b FROM t WHERE id < 20").ok());
    const std::string six = ReadFile(WalOf(path));
    ASSERT_GT(six.size(), five.size() + 4096);
    const bool padded = std::string(sync) == "FULL";
    const struct {
      size_t cut;
      const char* rows;
    } cuts[] = {{five.size() + 1, "150\n"},
                {five.size() + 5000, "150\n"},
                {six.size() - 1, padded ? "170\n" : "150\n"}};
    for (const auto& [cut, rows] : cuts) {
      SCOPED_TRACE(cut);
      const std::string copy = Place("copy.db", db, six.substr(0, cut), true, KeyOf(3));
      auto r = OpenOrFail(Uri(copy));
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(QueryText(*r, "PRAGMA integrity_check"), "ok\n");
      EXPECT_EQ(QueryText(*r, "SELECT count(*) FROM t"), rows);
    }
  }
}

// A journal cut in the records the transaction appended after the database
// last changed still rolls the transaction back; cut below that, where the
// database needs it, it is IOERR_DATA, never a partial rollback.
TEST_F(SealedLogTest, JournalCutPastWhatTheDatabaseNeedsStillRollsBack) {
  const std::string path = Make("j.db", KeyOf(4), 4000);
  const std::string before = Rows(path);
  CopyInFlight(path, dir_.File("state.db"));
  const std::string db = ReadFile(dir_.File("state.db"));
  const std::string journal = ReadFile(JournalOf(dir_.File("state.db")));
  ASSERT_GT(journal.size(), 100000u);
  {
    const std::string copy =
        Place("tail.db", db, journal.substr(0, journal.size() - 9), false, KeyOf(4));
    auto r = OpenOrFail(Uri(copy));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(QueryText(*r, "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(QueryText(*r, "SELECT count(*), sum(length(b)) FROM t"), before);
  }
  const std::string copy = Place("short.db", db, journal.substr(0, 20000), false, KeyOf(4));
  auto r = Conn::Open(Uri(copy));
  const Error err = r.has_value() ? StepError(**r, "SELECT count(*) FROM t") : r.error();
  EXPECT_EQ(err.code(), kIoerrData) << err.Text();
}

// A record of a journal or WAL changed anywhere below its synced end (every
// commit of a WAL with synchronous=FULL, every record of a hot journal the
// database's changes rely on), or the file cut short there, is IOERR_DATA:
// one flipped bit, or a cut, once read as zeros, at which the engine
// stopped as at a torn write and dropped every commit after it without an
// error.
TEST_F(SealedLogTest, ChangedRecordOfAJournalOrWalIsAnError) {
  for (const char* mode : {"wal", "delete"}) {
    const bool wal = std::string(mode) == "wal";
    const std::string path =
        Make(std::string("changed-") + mode + ".db", KeyOf(8), wal ? 300 : 4000, mode);
    const std::string before = Rows(path);
    std::string db, log;
    if (wal) {
      auto c = OpenOrFail(Uri(path));
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(c->Exec("PRAGMA wal_autocheckpoint=0").ok());
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(c->Exec("INSERT INTO t(b) SELECT b FROM t WHERE id < 10").ok());
      }
      db = ReadFile(path);
      log = ReadFile(WalOf(path));
    } else {
      CopyInFlight(path, dir_.File("state.db"));
      db = ReadFile(dir_.File("state.db"));
      log = ReadFile(JournalOf(dir_.File("state.db")));
    }
    const std::string after = wal ? "500\n" : before;
    if (wal) {
      const std::string copy =
          Place("cut-wal.db", db, log.substr(0, log.size() / 2), true, KeyOf(8));
      auto c = Conn::Open(Uri(copy));
      const Error err = c.has_value() ? StepError(**c, "SELECT count(*) FROM t") : c.error();
      EXPECT_EQ(err.code(), kIoerrData) << "cut in half: " << err.Text();
    }
    // The last bytes of a WAL are the copy of the last frame that pads its
    // commit, those of a journal the records past the database's last
    // flush: both a tail. These lie before it.
    const std::vector<size_t> places =
        wal ? std::vector<size_t>{12288 + 30, 13000, log.size() / 2, log.size() - 6000}
            : std::vector<size_t>{12288 + 30, 13000, 60000};
    for (const size_t at : places) {
      SCOPED_TRACE(std::string(mode) + " byte " + std::to_string(at));
      std::string changed = log;
      changed[at] ^= 1;
      const std::string copy =
          Place("copy-" + std::string(mode) + ".db", db, changed, wal, KeyOf(8));
      auto c = Conn::Open(Uri(copy));
      const Error err = c.has_value() ? StepError(**c, "SELECT count(*) FROM t") : c.error();
      EXPECT_EQ(err.code(), kIoerrData) << err.Text();
      if (c.has_value()) {
        ASSERT_TRUE((*c)->Close().ok());
      }
      // Put right, the same files open and read as the writer left them.
      Place("copy-" + std::string(mode) + ".db", db, log, wal, KeyOf(8));
      auto r = OpenOrFail(Uri(copy));
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(QueryText(*r, "PRAGMA integrity_check"), "ok\n");
      EXPECT_EQ(
          QueryText(*r, wal ? "SELECT count(*) FROM t" : "SELECT count(*), sum(length(b)) FROM t"),
          after);
    }
  }
}

// Nothing a journal or WAL holds is written twice until it begins anew: a
// WAL's next commit, also one that spills pages, and a journal's next
// records after the database took pages from the cache leave every byte
// before them as it was (a commit once rewrote the block that ended the
// last one, and a kill there lost it).
TEST_F(SealedLogTest, JournalsAndWalsOnlyGrow) {
  {
    const std::string path = Make("grow.db", KeyOf(9), 300, "wal");
    auto c = OpenOrFail(Uri(path));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Exec("PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=NORMAL").ok());
    std::string last;
    for (int i = 0; i < 12; ++i) {
      if (i == 6) {
        // All in the database now: the next commit begins the WAL anew.
        ASSERT_EQ(QueryText(*c, "PRAGMA wal_checkpoint(PASSIVE)").substr(0, 2), "0|");
        last.clear();
      }
      ASSERT_TRUE(c->Exec(i % 3 == 0 ? "PRAGMA cache_size=2; UPDATE t SET b = b || 'x'"
                                     : "INSERT INTO t(b) VALUES (hex(randomblob(300)))")
                      .ok());
      const std::string now = ReadFile(WalOf(path));
      ASSERT_GE(now.size(), last.size());
      EXPECT_EQ(now.substr(0, last.size()), last) << "commit " << i;
      last = now;
    }
  }
  const std::string path = Make("grow-j.db", KeyOf(9), 4000);
  auto c = OpenOrFail(Uri(path));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Exec("PRAGMA cache_size=2; BEGIN").ok());
  std::string last;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(c->Exec("UPDATE t SET b = b || 'y' WHERE id / 1000 = " + std::to_string(i)).ok());
    const std::string now = ReadFile(JournalOf(path));
    ASSERT_GT(now.size(), last.size());
    EXPECT_EQ(now.substr(0, last.size()), last) << "update " << i;
    last = now;
  }
  ASSERT_TRUE(c->Exec("COMMIT").ok());
}

// A hot journal of an older transaction put back beside the database after
// later commits is never played: it once rolled those commits back over
// pages they had changed since, and the database read as malformed.
TEST_F(SealedLogTest, OlderJournalPutBackIsNotPlayed) {
  const std::string path = Make("older.db", KeyOf(10), 4000);
  CopyInFlight(path, dir_.File("then.db"), true);  // this time committed
  const std::string old_journal = ReadFile(JournalOf(dir_.File("then.db")));
  {
    auto c = OpenOrFail(Uri(path));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Exec("UPDATE t SET b = 'later' WHERE id % 3 = 0").ok());
  }
  const std::string now = Rows(path);
  WriteFile(JournalOf(path), old_journal);
  auto c = Conn::Open(Uri(path));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(QueryText(**c, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(QueryText(**c, "SELECT count(*), sum(length(b)) FROM t"), now);
  EXPECT_EQ(QueryText(**c, "SELECT count(*) FROM t WHERE b = 'later'"), "1334\n");
}

// A WAL put back from before a checkpoint and a later commit is refused,
// never taken for the database's: it once lost that commit with
// integrity_check "ok". The files as the writer left them read in full.
TEST_F(SealedLogTest, OlderWalPutBackIsRefused) {
  const std::string path = Make("older-wal.db", KeyOf(11), 100, "wal");
  auto c = OpenOrFail(Uri(path));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Exec("PRAGMA wal_autocheckpoint=0; INSERT INTO t(b) VALUES ('first')").ok());
  const std::string old_wal = ReadFile(WalOf(path));
  ASSERT_EQ(QueryText(*c, "PRAGMA wal_checkpoint(PASSIVE)").substr(0, 2), "0|");
  ASSERT_TRUE(c->Exec("INSERT INTO t(b) VALUES ('second')").ok());
  const std::string db = ReadFile(path);
  const std::string wal = ReadFile(WalOf(path));
  const std::string copy = Place("copy.db", db, old_wal, true, KeyOf(11));
  auto r = Conn::Open(Uri(copy));
  const Error err = r.has_value() ? StepError(**r, "SELECT count(*) FROM t") : r.error();
  EXPECT_EQ(err.code(), kIoerrData) << err.Text();
  if (r.has_value()) {
    ASSERT_TRUE((*r)->Close().ok());
  }
  Place("copy.db", db, wal, true, KeyOf(11));
  auto good = OpenOrFail(Uri(copy));
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(QueryText(*good, "SELECT count(*), sum(b IN ('first', 'second')) FROM t"), "102|2\n");
}

// A power loss that tore a data page of a block the hot journal restores:
// the playback writes that block whole, page by page (here 1024 bytes), over
// what no longer opens, and the database reads as before the transaction.
// Without the journal nothing restores it, and R still names the journal
// in flight: the open is IOERR_DATA.
TEST_F(SealedLogTest, TornBlockBesideItsHotJournalIsRestored) {
  const std::string path = dir_.File("torn.db");
  keyring::Get().Set(path, KeyOf(6));
  {
    auto c = OpenOrFail(Uri(path));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Exec("PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT);"
                        "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < "
                        "3999) INSERT INTO t SELECT i, hex(randomblob(150)) FROM s")
                    .ok());
  }
  const std::string before = Rows(path);
  CopyInFlight(path, dir_.File("state.db"));
  const std::string db = ReadFile(dir_.File("state.db"));
  const std::string journal = ReadFile(JournalOf(dir_.File("state.db")));
  std::string torn = db;
  for (size_t i = testing::DataAt(40) + 2048; i < testing::DataAt(40) + 4096; ++i) torn[i] ^= 0x5a;
  const std::string copy = Place("copy.db", torn, journal, false, KeyOf(6));
  {
    auto r = OpenOrFail(Uri(copy));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(QueryText(*r, "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(QueryText(*r, "SELECT count(*), sum(length(b)) FROM t"), before);
  }
  WriteFile(copy, torn);
  std::remove(JournalOf(copy).c_str());
  auto r = Conn::Open(Uri(copy));
  const Error err = r.has_value() ? StepError(**r, "SELECT count(*) FROM t") : r.error();
  EXPECT_EQ(err.code(), kIoerrData) << err.Text();
}

// A journal or WAL cut anywhere inside its header and slots (a crash while
// it was made) holds no record: the database beside it opens, reads as it
// was and takes a new transaction that makes the log anew.
TEST_F(SealedLogTest, LogCutInsideItsFirstPageIsEmpty) {
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    const bool wal = std::string(mode) == "wal";
    const std::string path = Make(std::string("cut-") + mode + ".db", KeyOf(7), 100, mode);
    std::string first;  // the header and slots of a real log of this database
    {
      auto c = OpenOrFail(Uri(path));
      ASSERT_NE(c, nullptr);
      if (wal) {
        ASSERT_TRUE(c->Exec("PRAGMA wal_autocheckpoint=0; INSERT INTO t(b) VALUES ('x')").ok());
        first = ReadFile(WalOf(path)).substr(0, 8256);
      } else {
        ASSERT_TRUE(c->Exec("BEGIN; UPDATE t SET b = 'x'").ok());
        first = ReadFile(JournalOf(path)).substr(0, 8256);
        ASSERT_TRUE(c->Exec("ROLLBACK").ok());
      }
    }
    ASSERT_EQ(first.size(), 8256u);
    const int rows = wal ? 101 : 100;  // the WAL's row went into the database as it closed
    const std::string db = ReadFile(path);
    for (const size_t cut : {1, 127, 128, 4096, 4200, 8191, 8255}) {
      SCOPED_TRACE(cut);
      WriteFile(path, db);
      WriteFile(wal ? WalOf(path) : JournalOf(path), first.substr(0, cut));
      auto c = OpenOrFail(Uri(path));
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
      EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), std::to_string(rows) + "\n");
      ASSERT_TRUE(c->Exec("INSERT INTO t(b) VALUES ('after')").ok());
      EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), std::to_string(rows + 1) + "\n");
      ASSERT_TRUE(c->Close().ok());
    }
    // Nor does Rekey take such a file for one the database still needs.
    WriteFile(path, db);
    WriteFile(wal ? WalOf(path) : JournalOf(path), first.substr(0, 600));
    EXPECT_TRUE(Rekey(path, KeyOf(7), KeyOf(7)).ok());
  }
}

// SQLite's own shell (Debian's sqlite3, which knows nothing of sealed
// files) opening a crashed sealed database leaves its journal and WAL be:
// it once played back or deleted the hot journal and deleted the WAL,
// losing what they held.
TEST_F(SealedLogTest, ProgramWithoutTheSealedVfsLeavesACrashedDatabaseBe) {
  if (!orvak::testing::HaveProgram("sqlite3")) GTEST_SKIP() << "no sqlite3 shell";
  const std::string path = Make("crashed.db", KeyOf(12), 4000);
  const std::string before = Rows(path);
  const std::string hot = dir_.File("hot.db");
  CopyInFlight(path, hot);
  keyring::Get().Set(hot, KeyOf(12));
  const std::string wal_path = Make("crashed-wal.db", KeyOf(12), 100, "wal");
  const std::string wal_copy = dir_.File("wal-copy.db");
  {
    auto c = OpenOrFail(Uri(wal_path));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(
        c->Exec("PRAGMA wal_autocheckpoint=0; INSERT INTO t(b) SELECT b FROM t WHERE id < 30")
            .ok());
    WriteFile(wal_copy, ReadFile(wal_path));
    WriteFile(WalOf(wal_copy), ReadFile(WalOf(wal_path)));
  }
  keyring::Get().Set(wal_copy, KeyOf(12));
  for (const std::string& db : {hot, wal_copy}) {
    SCOPED_TRACE(db);
    const std::string log = db == hot ? JournalOf(db) : WalOf(db);
    const std::string kept = ReadFile(log);
    ASSERT_GT(kept.size(), 4096u);
    orvak::testing::RunResult r = orvak::testing::RunProgram(
        {"sqlite3", "-batch", db, "SELECT count(*) FROM sqlite_master;"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(ReadFile(log), kept);
  }
  EXPECT_EQ(Rows(hot), before);
  auto c = OpenOrFail(Uri(wal_copy));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "130\n");
  EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
}

}  // namespace
}  // namespace orvak::sealvfs

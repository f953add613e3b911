// Several processes holding the key share one sealed database: writers
// exclude each other through the OS VFS's locks (and in WAL mode the
// "-shm" file's), readers read while others append to the WAL. Every
// committed row must be there at the end, no read may fail, and the file
// must be intact.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/sealvfs/sealvfs.h"
#include "orvak/stmt.h"
#include "util/child.h"
#include "util/conn_testing.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::Child;
using testing::TempDir;

constexpr int kWriters = 3;
constexpr int kRowsPerWriter = 120;

std::string SealedName(const std::string& path) {
  static const bool registered = [] {
    sealvfs::Register("sealed-shared",
                      [](std::string_view) -> std::expected<sealvfs::Secret, Error> {
                        return sealvfs::Secret::Passphrase("shared secret", {10, 8, 1});
                      });
    return true;
  }();
  (void)registered;
  return "file:" + path + "?vfs=sealed-shared";
}

// One writer process: kRowsPerWriter transactions, each with a row of its
// own and a read of the whole table.
int Writer(const std::string& db, int writer) {
  auto c = Conn::Open(db);
  if (!c) return 2;
  if (!(*c)->Exec("PRAGMA busy_timeout=20000").ok()) return 3;
  for (int i = 0; i < kRowsPerWriter; ++i) {
    const Error err =
        (*c)->Exec("INSERT INTO t(writer, seq, payload) VALUES (" + std::to_string(writer) + ", " +
                   std::to_string(i) + ", randomblob(1500 + abs(random() % 3000)))");
    if (!err.ok()) {
      fprintf(stderr, "writer %d row %d: %s\n", writer, i, err.Text().c_str());
      return 4;
    }
    const std::string seen = QueryText(**c, "SELECT count(*), sum(length(payload)) FROM t");
    if (seen.find("error") != std::string::npos) {
      fprintf(stderr, "writer %d read: %s\n", writer, seen.c_str());
      return 5;
    }
  }
  return (*c)->Close().ok() ? 0 : 6;
}

// A reader process: scans the table until it holds every row, or until the
// writers are gone (writers_gone turns readable when the last of them has
// exited) and one last scan shows what they left.
int Reader(const std::string& db, int writers_gone) {
  auto c = Conn::Open(db);
  if (!c) return 2;
  if (!(*c)->Exec("PRAGMA busy_timeout=20000").ok()) return 3;
  const std::string all = std::to_string(kWriters * kRowsPerWriter) + "|";
  for (bool last = false; !last;) {
    pollfd gone = {writers_gone, POLLIN, 0};
    last = poll(&gone, 1, 0) > 0;
    const std::string seen = QueryText(**c, "SELECT count(*), sum(length(payload)) FROM t");
    if (seen.find("error") != std::string::npos) {
      fprintf(stderr, "reader: %s\n", seen.c_str());
      return 4;
    }
    if (seen.starts_with(all)) return (*c)->Close().ok() ? 0 : 5;
    if (last) fprintf(stderr, "reader: the writers are gone, leaving %s", seen.c_str());
  }
  return 6;
}

class SealedSharing : public ::testing::TestWithParam<const char*> {
 protected:
  TempDir dir_;
};

TEST_P(SealedSharing, ProcessesWithTheKeyShareOneDatabase) {
  const std::string db = SealedName(dir_.File("shared.db"));
  {
    auto c = OpenOrFail(db);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Exec(std::string("PRAGMA journal_mode=") + GetParam()).ok());
    ASSERT_TRUE(c->Exec("CREATE TABLE t(writer INT, seq INT, payload BLOB)").ok());
  }
  // The writers hold the write end of this pipe until they exit.
  int gone[2];
  ASSERT_EQ(pipe(gone), 0);
  std::vector<Child> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(Child::Fork([&, w] {
      close(gone[0]);
      return Writer(db, w);
    }));
  }
  children.push_back(Child::Fork([&] {
    close(gone[1]);
    return Reader(db, gone[0]);
  }));
  close(gone[0]);
  close(gone[1]);
  for (Child& child : children) EXPECT_EQ(child.Wait(), 0);

  auto c = OpenOrFail(db);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(QueryText(*c, "SELECT count(*), count(DISTINCT writer * 1000 + seq) FROM t"),
            std::to_string(kWriters * kRowsPerWriter) + "|" +
                std::to_string(kWriters * kRowsPerWriter) + "\n");
}

INSTANTIATE_TEST_SUITE_P(JournalModes, SealedSharing, ::testing::Values("delete", "wal"));

}  // namespace
}  // namespace orvak

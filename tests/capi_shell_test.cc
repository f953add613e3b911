// Debian's own sqlite3 shell, a program built for the system's libsqlite3,
// run on orvak through the drop-in build/sqlite3-compat/libsqlite3.so.0: its
// output for a script must be the one it gives on Debian's SQLite. The shell
// insists that the library's source id be its own header's, which
// ORVAK_SQLITE3_SOURCEID gives it (see sqlite3_sourceid).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/program.h"
#include "util/temp_dir.h"

namespace {

using orvak::testing::Ran;
using orvak::testing::RunProgram;
using orvak::testing::TempDir;

// The shell's own source id: its -version line after the version.
std::string ShellSourceId(const TempDir& dir) {
  const Ran ran = RunProgram("sqlite3", {"-version"}, "", dir);
  const size_t space = ran.out.find(' ');
  if (ran.status != 0 || space == std::string::npos) return {};
  std::string id = ran.out.substr(space + 1);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

// The shell run on orvak's library.
Ran OnOrvak(const std::vector<std::string>& args, const std::string& input, const TempDir& dir) {
  std::vector<std::string> env = {"LD_LIBRARY_PATH=" ORVAK_SQLITE3_COMPAT,
                                  "ORVAK_SQLITE3_SOURCEID=" + ShellSourceId(dir), "sqlite3"};
  env.insert(env.end(), args.begin(), args.end());
  return RunProgram("env", env, input, dir);
}

TEST(CApiShellTest, DebiansShellRunsOnOrvak) {
  TempDir dir;
  const Ran ran = OnOrvak({":memory:", "select sqlite_version()"}, "", dir);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "3.53.2\n");
  // Without the source id it was built with, the shell refuses the library.
  const Ran refused = RunProgram(
      "env", {"LD_LIBRARY_PATH=" ORVAK_SQLITE3_COMPAT, "sqlite3", ":memory:", "select 1"}, "", dir);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("SQLite header and source version mismatch"), std::string::npos);
}

TEST(CApiShellTest, ScriptOutputIsDebiansSqlites) {
  const std::string script = R"(CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL, d BLOB);
INSERT INTO t(b, c, d) VALUES ('one', 1.5, x'0102'), ('two', NULL, NULL), ('it''s', -2.25, x'');
.headers on
SELECT * FROM t ORDER BY a;
.mode csv
SELECT a, b, c FROM t;
.mode column
SELECT b, length(b), typeof(c), hex(d) FROM t;
.mode line
SELECT count(*) AS n, sum(c) AS s FROM t;
.mode list
.headers off
SELECT printf('%5.2f|%q|%Q', 3.14159, 'a''b', NULL);
.tables
SELECT sql FROM sqlite_schema;
CREATE INDEX ti ON t(b);
.indexes
SELECT * FROM nosuch;
INSERT INTO t(a) VALUES (1);
BEGIN; INSERT INTO t(b) VALUES ('x'); ROLLBACK;
SELECT group_concat(b, ',') FROM t;
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 5) SELECT sum(x) FROM c;
.dump
.changes on
UPDATE t SET c = 0 WHERE c IS NULL;
.changes off
SELECT json_object('a', 1, 'b', 'x');
)";
  TempDir dir;
  const Ran debian = RunProgram("sqlite3", {":memory:"}, script, dir);
  const Ran orvak = OnOrvak({":memory:"}, script, dir);
  EXPECT_EQ(orvak.status, debian.status);
  EXPECT_EQ(orvak.out, debian.out);
  EXPECT_EQ(orvak.err, debian.err);
  EXPECT_NE(debian.out.find("CREATE INDEX ti ON t(b);"), std::string::npos) << debian.out;
  EXPECT_NE(debian.err.find("no such table: nosuch"), std::string::npos) << debian.err;
}

}  // namespace

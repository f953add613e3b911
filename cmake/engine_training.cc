// The training run of the translated engine's profile-guided build
// (ORVAK_ENGINE_PGO in cmake/Engine.cmake): drives an engine built with
// -fprofile-generate through orvak over a broad, fixed workload, so that GCC
// lays out and inlines the engine for the paths SQL work takes. The build
// runs it once in each engine form. The workload is deterministic (fixed
// data, one thread, no clocks) so that a fresh clone gets the same profile;
// it is deliberately not the benchmarks' workloads.
//
//   engine_training directory
//
// directory is scratch space for database files; it is emptied first.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvak/conn.h"
#include "orvak/orvakvfs/orvakvfs.h"
#include "orvak/stmt.h"

namespace {

// Ends the process with status 1, so callers need no path for a failed step. std::exit does not
// unwind the stack: connections and statements in the callers' frames are not closed, and the
// scratch directory stays behind.
[[noreturn]] void Fail(std::string_view what, const orvak::Error& err) {
  // A string_view need not end in a zero byte, so its length goes in as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "engine_training: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               err.Text().c_str());
  std::exit(1);
}

// A fixed pseudo-random sequence.
struct Lcg {
  uint64_t state;
  uint32_t Next() {
    // Unsigned arithmetic wraps modulo 2^64, which is the generator's modulus; a signed state
    // would overflow instead.
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Keeps the top 31 bits, as the low bits of a generator with a power-of-two modulus repeat
    // after short periods. Results are therefore below 2^31.
    return static_cast<uint32_t>(state >> 33);
  }
};

// Takes one number for the length and one for each letter, so changing the bounds of one call
// shifts all data drawn after it. Both bounds are inclusive: 4 and 10 give rng.Next() % 7, hence
// lengths 4 to 10. max_len must not be below min_len.
std::string Word(Lcg& rng, int min_len, int max_len) {
  static constexpr std::string_view kLetters = "etaoinshrdlucmfwypvbgkjqxz";
  const int n = min_len + static_cast<int>(rng.Next() % (max_len - min_len + 1));
  std::string s;
  // The first letter comes from the first eight of kLetters (e, t, a, o, i, n, s, h), so words
  // share few initials and patterns such as LIKE 'e%n%' find matches.
  for (int i = 0; i < n; ++i) s += kLetters[rng.Next() % (i == 0 ? 8 : kLetters.size())];
  return s;
}

std::unique_ptr<orvak::Stmt> Prepare(orvak::Conn& c, std::string_view sql) {
  auto p = c.Prepare(sql);
  // Preparing can succeed and still give no statement, when the text holds none. There is no error
  // to report then, so an empty one goes to Fail.
  if (!p || p->stmt == nullptr) Fail(sql, p ? orvak::Error{} : p.error());
  return std::move(p->stmt);
}

// The text may hold several statements, as the schema in Tables does; an Error tests true when it
// carries a failure.
void Exec(orvak::Conn& c, std::string_view sql) {
  if (auto err = c.Exec(sql)) Fail(sql, err);
}

// Steps a statement to its end, reading every column of every row by its
// type; returns a digest so the reads cannot be skipped.
uint64_t Drain(orvak::Stmt& s) {
  uint64_t digest = 0;
  while (s.Step()) {
    for (int col = 0; col < s.ColumnCount(); ++col) {
      switch (s.ColumnType(col)) {
        case orvak::Datatype::INTEGER:
          // The digest is an unsigned sum: it may wrap, and it does not depend on the order in
          // which rows arrive.
          digest += static_cast<uint64_t>(s.ColumnInt64(col));
          break;
        case orvak::Datatype::FLOAT:
          digest += static_cast<uint64_t>(s.ColumnDouble(col));
          break;
        case orvak::Datatype::TEXT:
          digest += s.ColumnRawText(col).size();
          break;
        case orvak::Datatype::BLOB:
          digest += s.ColumnRawBlob(col).size();
          break;
        case orvak::Datatype::NULL_:
          ++digest;
          break;
      }
    }
  }
  // Step returns false both at the end and on an error, so only Err tells a complete read from one
  // that broke off.
  if (s.Err()) Fail("step", s.Err());
  // The reset leaves the statement ready for new bindings, which lets the point reads in Tables
  // call Drain on one statement repeatedly.
  if (auto err = s.Reset()) Fail("reset", err);
  return digest;
}

// Prepares its text anew on each call, so the parser and planner run as well as the statement
// itself.
uint64_t Query(orvak::Conn& c, std::string_view sql) {
  auto s = Prepare(c, sql);
  const uint64_t d = Drain(*s);
  (void)s->Close();
  return d;
}

// Rows of mixed types through bound parameters, in transactions of a few
// hundred, then reads of every kind over them.
uint64_t Tables(orvak::Conn& c, int rows) {
  // The row count is also the seed, so another count changes the values as well as their number.
  Lcg rng{uint64_t(rows)};
  Exec(c,
       "CREATE TABLE person(id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT, age INTEGER,"
       " score REAL, photo BLOB);"
       "CREATE TABLE visit(pid INTEGER, place TEXT, at INTEGER, cost REAL);"
       "CREATE INDEX visit_pid ON visit(pid);"
       "CREATE TABLE tag(name TEXT PRIMARY KEY, uses INTEGER) WITHOUT ROWID;");
  auto person =
      Prepare(c, "INSERT INTO person(name, city, age, score, photo) VALUES (?, ?, ?, ?, ?)");
  auto visit = Prepare(c, "INSERT INTO visit VALUES (?, ?, ?, ?)");
  // Names of two to four letters recur often over thousands of rows, so both the insert and the
  // update branch run.
  auto tag =
      Prepare(c, "INSERT INTO tag VALUES (?1, 1) ON CONFLICT(name) DO UPDATE SET uses = uses + 1");
  // Sized for the longest blob bound below: 20 + rng.Next() % 280 gives 20 to 299 bytes.
  std::vector<uint8_t> photo(300);
  for (int i = 0; i < rows; ++i) {
    if (i % 250 == 0) Exec(c, "BEGIN");
    for (auto& b : photo) b = static_cast<uint8_t>(rng.Next());
    const std::string name = Word(rng, 4, 10) + " " + Word(rng, 5, 12);
    (void)person->BindText(1, name);
    // Every seventh row gets a NULL city, which the grouping, the IS NOT NULL filter and the
    // coalesce further down then meet.
    if (i % 7 == 0)
      (void)person->BindNull(2);
    else
      (void)person->BindText(2, Word(rng, 3, 9));
    (void)person->BindInt64(3, 18 + rng.Next() % 70);
    (void)person->BindDouble(4, (rng.Next() % 100000) / 100.0);
    (void)person->BindBlob(5, std::span<const uint8_t>(photo.data(), 20 + rng.Next() % 280));
    // An INSERT without RETURNING yields no row, so Step must return false; true counts as a
    // failure just like an error.
    if (person->Step() || person->Err()) Fail("insert person", person->Err());
    (void)person->Reset();
    // The person table starts empty and its ids count up from 1, so i + 1 is the id of the row
    // just inserted. Each person gets three visits, and the join and the index on pid find several
    // rows per key.
    for (int v = 0; v < 3; ++v) {
      (void)visit->BindInt64(1, i + 1);
      (void)visit->BindText(2, Word(rng, 4, 8));
      (void)visit->BindInt64(3, 1700000000 + rng.Next() % 10000000);
      (void)visit->BindDouble(4, (rng.Next() % 5000) / 10.0);
      if (visit->Step() || visit->Err()) Fail("insert visit", visit->Err());
      (void)visit->Reset();
    }
    (void)tag->BindText(1, Word(rng, 2, 4));
    if (tag->Step() || tag->Err()) Fail("upsert tag", tag->Err());
    (void)tag->Reset();
    // The second test commits a last, shorter batch. With 600 rows the commits follow rows 249,
    // 499 and 599; with 6000 the last row ends a full batch anyway.
    if (i % 250 == 249 || i == rows - 1) Exec(c, "COMMIT");
  }
  (void)person->Close();
  (void)visit->Close();
  (void)tag->Close();

  uint64_t d = 0;
  // Point reads by key, by secondary index and by text primary key.
  auto by_id = Prepare(c, "SELECT * FROM person WHERE id = ?");
  auto by_pid = Prepare(c, "SELECT place, at, cost FROM visit WHERE pid = ? ORDER BY at");
  auto by_tag = Prepare(c, "SELECT uses FROM tag WHERE name = ?");
  for (int i = 0; i < rows; ++i) {
    // Ids run from 1 to rows and nothing has been deleted yet, so each lookup by id finds its
    // person and that person's three visits.
    const int64_t id = 1 + rng.Next() % rows;
    (void)by_id->BindInt64(1, id);
    d += Drain(*by_id);
    (void)by_pid->BindInt64(1, id);
    d += Drain(*by_pid);
    (void)by_tag->BindText(1, Word(rng, 2, 4));
    // The word is drawn afresh and may name no tag; an empty result adds nothing to the digest.
    d += Drain(*by_tag);
  }
  (void)by_id->Close();
  (void)by_pid->Close();
  (void)by_tag->Close();

  // Scans, sorts, groups, joins, subqueries and window functions.
  d += Query(
      c, "SELECT city, count(*), avg(age), max(score), group_concat(id) FROM person GROUP BY city");
  // The indexes on city and name are created only further down, so these queries must sort or scan
  // the table itself.
  d += Query(c, "SELECT name, score FROM person ORDER BY name COLLATE NOCASE LIMIT 500");
  d += Query(c, "SELECT * FROM person ORDER BY score DESC, age");
  d += Query(c,
             "SELECT p.name, sum(v.cost), count(*) FROM person p JOIN visit v ON v.pid = p.id"
             " WHERE p.age BETWEEN 30 AND 50 GROUP BY p.id ORDER BY 2 DESC LIMIT 100");
  d += Query(c, "SELECT place, count(DISTINCT pid) FROM visit GROUP BY place HAVING count(*) > 1");
  d += Query(c, "SELECT id, name FROM person WHERE name LIKE 'e%n%' OR city GLOB '*a?'");
  d += Query(c,
             "SELECT id, rank() OVER (PARTITION BY city ORDER BY score),"
             " sum(age) OVER (ORDER BY id ROWS BETWEEN 3 PRECEDING AND CURRENT ROW) FROM person");
  // Costs run from 0 to 499.9, so the subquery selects about a tenth of the visits.
  d += Query(c,
             "SELECT * FROM person WHERE id IN (SELECT pid FROM visit WHERE cost > 450)"
             " AND city IS NOT NULL");
  // A name holds a space between its two words and a place never does, so EXCEPT removes no name
  // except duplicates.
  d += Query(c, "SELECT name FROM person EXCEPT SELECT place FROM visit");
  d += Query(c,
             "SELECT upper(name), lower(city), length(photo), hex(substr(photo, 1, 8)),"
             " printf('%s is %d, %.2f', name, age, score), instr(name, 'a'),"
             " replace(name, 'e', 'E'), trim(' ' || city || ' ') FROM person LIMIT 2000");

  // Changes in place, then indexes built over existing rows.
  Exec(c, "UPDATE person SET score = score * 1.1, city = coalesce(city, 'none') WHERE age % 3 = 0");
  Exec(c, "DELETE FROM visit WHERE cost < 50");
  Exec(c, "CREATE INDEX person_city ON person(city, age)");
  Exec(c, "CREATE INDEX person_name ON person(name)");
  // The UPDATE above turned some NULL cities into 'none'. The index on (city, age) fits both
  // conditions: equality on its first column and a range on its second.
  d += Query(c, "SELECT count(*) FROM person WHERE city = 'none' AND age > 40");
  d += Query(c, "SELECT name FROM person WHERE name > 'm' ORDER BY name LIMIT 300");
  // Runs after the indexes are built, so each deleted row must also leave both of them.
  Exec(c, "DELETE FROM person WHERE id % 5 = 0");
  return d;
}

// Recursive CTEs, JSON, text and number formatting.
uint64_t Expressions(orvak::Conn& c) {
  uint64_t d = 0;
  d += Query(c,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
             " SELECT sum(i * i % 97), count(*), total(i / 3.0) FROM n");
  d += Query(c,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
             " SELECT json_object('id', i, 'name', 'n' || i, 'tags', json_array(i % 3, i % 5, 'x'))"
             " FROM n");
  Exec(c, "CREATE TABLE doc(id INTEGER PRIMARY KEY, body TEXT)");
  // The operators * and % bind equally and from the left: for i = 13, 102947 % 100000 is 2947,
  // which is stored as the text '00002947'.
  Exec(c,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
       " INSERT INTO doc(body) SELECT json_object('k', i, 'v', printf('%08d', i * 7919 % 100000),"
       " 'list', json_array(i, i * 2, i * 3), 'sub', json_object('a', i % 10, 'b', 'text' || i))"
       " FROM n");
  // The sub.a member is i % 10, so the 3000 documents fall into ten groups of 300.
  d += Query(c,
             "SELECT json_extract(body, '$.sub.a') AS a, count(*), sum(json_extract(body, '$.k'))"
             " FROM doc GROUP BY a");
  // Every tenth document is expanded into the three elements of its list: 300 documents give 900
  // rows.
  d += Query(c,
             "SELECT d.id, j.value FROM doc d, json_each(d.body, '$.list') j WHERE d.id % 10 = 0");
  d += Query(c,
             "SELECT json_set(body, '$.k', 0), json_remove(body, '$.list'), json_valid(body)"
             " FROM doc WHERE id < 1000");
  d += Query(c,
             "SELECT date(1700000000 + id * 86400, 'unixepoch'), strftime('%Y-%W', id * 3600,"
             " 'unixepoch'), round(id / 7.0, 3), abs(-id), id * 1e10, cast(id AS TEXT) || 'x'"
             " FROM doc");
  return d;
}

// A database in a file: tables, an index, many small transactions and a
// vacuum, in the journal mode given; a lasting file is opened again.
uint64_t File(const std::string& uri, std::string_view journal, bool lasting) {
  auto conn = orvak::Conn::Open(uri);
  if (!conn) Fail(uri, conn.error());
  orvak::Conn& c = **conn;
  Exec(c, std::string("PRAGMA journal_mode=") + std::string(journal));
  Exec(c, "CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB, n INTEGER)");
  Exec(c, "CREATE INDEX kv_n ON kv(n)");
  // The seed is fixed, so each call of File writes the same rows and the calls differ only in
  // journal mode and storage.
  Lcg rng{7};
  // Only the blob's length is bound, 10 to 509 bytes; the engine makes the zero-filled value
  // itself.
  auto put = Prepare(c, "INSERT OR REPLACE INTO kv VALUES (?, zeroblob(?), ?)");
  for (int t = 0; t < 60; ++t) {
    Exec(c, "BEGIN");
    for (int i = 0; i < 50; ++i) {
      (void)put->BindText(1, Word(rng, 6, 14));
      (void)put->BindInt64(2, 10 + rng.Next() % 500);
      (void)put->BindInt64(3, rng.Next() % 1000);
      if (put->Step() || put->Err()) Fail("put", put->Err());
      (void)put->Reset();
    }
    Exec(c, "COMMIT");
  }
  (void)put->Close();
  uint64_t d = Query(c, "SELECT n, count(*), sum(length(v)) FROM kv GROUP BY n");
  d += Query(c, "SELECT k, n FROM kv WHERE n BETWEEN 100 AND 200 ORDER BY k");
  Exec(c, "DELETE FROM kv WHERE n % 2 = 0");
  // SQLite refuses VACUUM inside a transaction, so it has to come after the last COMMIT. The
  // deletion before it gives it freed space to reclaim.
  Exec(c, "VACUUM");
  d += Query(c, "PRAGMA integrity_check");
  if (auto err = c.Close()) Fail("close", err);
  if (!lasting) return d;
  // Open again: the schema is read from the file.
  auto again = orvak::Conn::Open(uri);
  if (!again) Fail(uri, again.error());
  d += Query(**again, "SELECT count(*), max(k) FROM kv");
  (void)(*again)->Close();
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: engine_training directory\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // A leftover database would make File's CREATE TABLE fail, so the directory must start empty.
  // Whatever the argument names is deleted with its contents.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  uint64_t digest = 0;
  {
    auto conn = orvak::Conn::Open(":memory:");
    if (!conn) Fail(":memory:", conn.error());
    digest += Tables(**conn, 6000);
    // Shares the connection with Tables, so the table names of the two functions must stay
    // distinct.
    digest += Expressions(**conn);
    Exec(**conn, "VACUUM");
    (void)(*conn)->Close();
  }
  digest += File((dir / "wal.db").string(), "wal", true);
  digest += File((dir / "rollback.db").string(), "delete", true);
  // The VFS must be registered before the URI below names it. That database does not live under
  // dir.
  orvak::orvakvfs::Register("training_enc", /*encrypt=*/true);
  digest += File("file:/blocks.db?vfs=training_enc", "memory", false);
  // Short-lived connections: open, a little schema, close.
  for (int i = 0; i < 40; ++i) {
    auto conn = orvak::Conn::Open(":memory:");
    if (!conn) Fail(":memory:", conn.error());
    Exec(**conn, "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'one'), (2, 'two')");
    digest += Query(**conn, "SELECT * FROM t");
    (void)(*conn)->Close();
  }
  // Reached only when every step succeeded, since Fail exits without coming back here.
  std::filesystem::remove_all(dir);
  std::printf("engine_training: digest %" PRIu64 "\n", digest);
  return 0;
}

// The fixed insert/select workload on real files, orvak's operating-system
// VFS against the same amalgamation compiled natively (SQLite's own unix
// VFS), interleaved over rounds in one run. Each combination of place (a file
// in /dev/shm, a file on the disk) and set-up (the memory journal without
// syncs, and WAL with synchronous=NORMAL) gets its own table.
//
//   os_bench [rounds] [disk directory] [native|orvak]
// The disk directory defaults to the working directory; naming one system
// runs only that one (for profiling).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "orvak/conn.h"
#include "orvak/stmt.h"
#include "sqlite3.h"

namespace {

using orvak::bench::Seconds;
using Clock = std::chrono::steady_clock;
namespace b = orvak::bench;

// In WAL mode, NORMAL leaves the syncing to checkpoints, so a commit appends to the log without
// waiting for the disk.
constexpr const char* kWalSetup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

[[noreturn]] void Die(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  std::exit(1);
}

// Takes the side files along with the database, since a journal or log left beside a new database
// of the same name could be taken for its own. The error_code overload keeps a missing file from
// throwing, which is the usual case for most suffixes.
void Remove(const std::string& db) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::remove(db + suffix, ec);
  }
}

// One round on a new file. The result is {inserts, selects}, the order of the column headings in
// main. Opening, set-up, schema and closing fall outside both timed spans; NativeRun keeps the
// same sequence, so a change to one belongs in the other too.
std::vector<double> OrvakRun(const std::string& db, const char* setup) {
  Remove(db);
  auto conn = orvak::Conn::Open(db);
  if (!conn) Die("open", conn.error().Text());
  orvak::Conn& c = **conn;
  // Runs before BEGIN because SQLite cannot switch to or from WAL inside a transaction.
  if (orvak::Error err = c.Exec(setup)) Die("setup", err.Text());
  if (orvak::Error err = c.Exec(b::kSchema)) Die("schema", err.Text());

  // The span covers BEGIN, the prepare and COMMIT as well as the rows, so the cost of committing
  // counts in the insert rate.
  auto start = Clock::now();
  (void)c.Exec("BEGIN");
  auto ins = c.Prepare(b::kInsert);
  if (!ins) Die("prepare", ins.error().Text());
  for (int i = 0; i < b::kRows; ++i) {
    (void)ins->stmt->BindText(1, b::Email(i));
    (void)ins->stmt->BindText(2, b::Body());
    // One step carries out the whole insert; the reset after it lets the statement take new
    // bindings.
    ins->stmt->Step();
    (void)ins->stmt->Reset();
  }
  (void)ins->stmt->Close();
  if (orvak::Error err = c.Exec("COMMIT")) Die("commit", err.Text());
  const double inserts = b::kRows / Seconds(start);

  // No transaction is open from here on, so each select starts its own read transaction and the
  // reset ends it. The rate therefore includes the VFS's locking.
  start = Clock::now();
  auto sel = c.Prepare(b::kSelect);
  if (!sel) Die("prepare", sel.error().Text());
  for (int i = 0; i < b::kSelects; ++i) {
    (void)sel->stmt->BindInt(1, b::Key(i));
    sel->stmt->Step();
    (void)sel->stmt->Reset();
  }
  (void)sel->stmt->Close();
  const double selects = b::kSelects / Seconds(start);
  if (orvak::Error err = c.Close()) Die("close", err.Text());
  Remove(db);
  return {inserts, selects};
}

std::vector<double> NativeRun(const std::string& db, const char* setup) {
  Remove(db);
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK)
    Die("open", "native");
  if (sqlite3_exec(h, setup, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(h, b::kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
    Die("setup", sqlite3_errmsg(h));

  auto start = Clock::now();
  sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v3(h, b::kInsert, -1, 0, &ins, nullptr);
  const std::string& body = b::Body();
  for (int i = 0; i < b::kRows; ++i) {
    // The binding outlasts this string, which dies at the end of the pass, so the bind has to copy
    // it.
    const std::string email = b::Email(i);
    // Copies, as orvak makes them into engine memory.
    sqlite3_bind_text(ins, 1, email.data(), static_cast<int>(email.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    Die("commit", sqlite3_errmsg(h));
  const double inserts = b::kRows / Seconds(start);

  start = Clock::now();
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v3(h, b::kSelect, -1, 0, &sel, nullptr);
  for (int i = 0; i < b::kSelects; ++i) {
    sqlite3_bind_int(sel, 1, b::Key(i));
    sqlite3_step(sel);
    sqlite3_reset(sel);
  }
  sqlite3_finalize(sel);
  const double selects = b::kSelects / Seconds(start);
  sqlite3_close(h);
  Remove(db);
  return {inserts, selects};
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max raises that to one round: "abc" and "-3"
  // both run 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string disk = argc > 2 ? argv[2] : std::filesystem::current_path().string();
  // Compared only with "native" and "orvak"; any other text runs both.
  const std::string only = argc > 3 ? argv[3] : "";
  // The process id keeps runs going on at the same time off each other's files.
  const std::string tag = "os_bench-" + std::to_string(getpid()) + ".db";
  struct Place {
    const char* name;
    std::string db;
  } places[] = {{"/dev/shm", "/dev/shm/" + tag}, {"disk", disk + "/" + tag}};
  struct Setup {
    const char* name;
    const char* sql;
  } setups[] = {{"journal_mode=MEMORY, synchronous=OFF", b::kSetup},
                {"journal_mode=WAL, synchronous=NORMAL", kWalSetup}};
  b::PrintNativeBuild();

  for (const Place& place : places) {
    for (const Setup& setup : setups) {
      b::Series native{"native sqlite3 (unix VFS)", {}};
      b::Series orvak{"orvak (os VFS)", {}};
      // Both systems use the same path in turn, which works because each run closes its database
      // and removes the files before the other starts.
      for (int r = 0; r < rounds; ++r) {
        if (only != "orvak") native.Add(NativeRun(place.db, setup.sql));
        if (only != "native") orvak.Add(OrvakRun(place.db, setup.sql));
      }
      std::printf("\n%s (%s), %s, %d rounds, median rates per second\n", place.name,
                  place.db.c_str(), setup.name, rounds);
      // A system that was left out has an empty series, so it gets no row.
      std::vector<b::Series> rows;
      if (only != "orvak") rows.push_back(native);
      if (only != "native") rows.push_back(orvak);
      b::PrintTable({"insert rows/s", "point_sel q/s"}, rows);
    }
  }
  return 0;
}

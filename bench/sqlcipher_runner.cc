// The SQLCipher side of vfs_bench and sealed_bench: the same insert and
// point-select workload on a SQLCipher database, in a process of its own
// because SQLCipher's sqlite3_* symbols would clash with the native SQLite
// the comparison programs link. Linked with -lsqlcipher only. Built with
// ORVAK_RUNNER_SQLITE3MC it is sqlite3mc_runner instead, the same workload
// on SQLite3 Multiple Ciphers with its ChaCha20-Poly1305 page cipher,
// compiled from that project's amalgamation.
//
//   sqlcipher_runner ROWS SELECTS DIR default|exclusive [cold]
//
// Creates a new encrypted database in DIR (/dev/shm, so that file I/O costs
// about what memory does, or a directory on disk), sets its key and runs the
// key derivation, the set-up and the schema before the timed intervals, then
// prints "INSERT_RATE SELECT_RATE" (per second) on standard output and
// removes the database. With cold, the database is closed after the inserts
// and opened and keyed again (outside the timed intervals) before the
// selects, so that every page they read comes from the file and is
// decrypted. Exit status 1 with a message on standard error when anything
// fails.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "native_workload.h"  // the workload (headers only, no orvak code is linked)
#include "sqlite3.h"

namespace {

using orvak::bench_cmd::kSchema;
using orvak::bench_cmd::kSetup;

int Fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "sqlcipher_runner: %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
  return 1;
}

// Opens path and sets its key (and, for SQLite3 Multiple Ciphers, the
// ChaCha20-Poly1305 cipher first).
int Open(const std::string& path, bool exclusive, sqlite3** db) {
  if (sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    return Fail(*db, "open");
  }
#ifdef ORVAK_RUNNER_SQLITE3MC
  if (sqlite3_exec(*db, "PRAGMA cipher='chacha20'", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(*db, "cipher");
  }
#endif
  if (sqlite3_exec(*db, "PRAGMA key='orvak-bench-passphrase'", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return Fail(*db, "key");
  }
  if (exclusive &&
      sqlite3_exec(*db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(*db, "locking_mode");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s ROWS SELECTS DIR default|exclusive [cold]\n", argv[0]);
    return 2;
  }
  const bool cold = argc == 6 && std::string(argv[5]) == "cold";
  const int rows = std::atoi(argv[1]);
  const int selects = std::atoi(argv[2]);
  const std::string path =
      std::string(argv[3]) + "/orvak-sqlcipher-" + std::to_string(getpid()) + ".db";
  const bool exclusive = std::string(argv[4]) == "exclusive";
  unlink(path.c_str());

  sqlite3* db = nullptr;
  if (int rc = Open(path, exclusive, &db); rc != 0) return rc;
  // The first statement that touches the database derives the key.
  if (sqlite3_exec(db, kSetup.data(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return Fail(db, "set-up");
  if (sqlite3_exec(db, kSchema.data(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return Fail(db, "schema");

  const double insert_rate = orvak::bench::InsertRows(db, rows);
  if (insert_rate < 0) return Fail(db, "insert");
  if (cold) {
    sqlite3_close(db);
    if (int rc = Open(path, exclusive, &db); rc != 0) return rc;
    // Derives the key and reads the schema, before the timer starts.
    if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      return Fail(db, "reopen");
    }
  }
  const double select_rate = orvak::bench::PointSelects(db, rows, selects);
  if (select_rate < 0) return Fail(db, "select");

  sqlite3_close(db);
  unlink(path.c_str());
  std::printf("%.3f %.3f\n", insert_rate, select_rate);
  return 0;
}

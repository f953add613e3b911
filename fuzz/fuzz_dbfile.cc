// Fuzz target: database files. The input is written as the database file
// (seeds are valid databases, which the fuzzer mutates); the harness opens
// it, checks it, reads every table and index and writes to it. A damaged
// file must give error values, never a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_util.h"
#include "orvak/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvak::fuzz::ClearTempDir();
  orvak::fuzz::Run([&] {
    using namespace orvak;
    const std::string path = fuzz::TempDir() + "/d.db";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
      std::fclose(f);
    }
    auto c = Conn::Open(path, fuzz::SmallOptions());
    if (c) {
      Conn& conn = **c;
      if (!fuzz::Jail(conn).ok()) std::abort();
      fuzz::Deadline(conn);
      fuzz::StepAll(conn, "PRAGMA integrity_check; PRAGMA quick_check; PRAGMA page_count;", 100);
      // Every table and index, read whole.
      std::string reads;
      if (auto p = conn.Prepare("SELECT type, name FROM sqlite_schema")) {
        for (int i = 0; i < 50 && p->stmt->Step(); ++i) {
          std::string name(p->stmt->ColumnRawText(1));
          std::string quoted = "\"";
          for (char ch : name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
          quoted += '"';
          if (p->stmt->ColumnRawText(0) == "table") reads += "SELECT * FROM " + quoted + ";";
          if (p->stmt->ColumnRawText(0) == "index")
            reads += "SELECT * FROM sqlite_schema INDEXED BY " + quoted + ";";
        }
      }
      fuzz::StepAll(conn, reads, 200);
      (void)conn.Exec(
          "CREATE TABLE IF NOT EXISTS fz(x); INSERT INTO fz VALUES (randomblob(3000));"
          "DELETE FROM fz WHERE rowid % 2 = 0; PRAGMA incremental_vacuum;");
      (void)conn.Exec("VACUUM");
      (void)conn.Close();
    }
    fuzz::ClearTempDir();
  });
  return 0;
}

// Fuzz target: SQL text, run whole through Exec on one fresh in-memory
// connection and then statement by statement through Prepare and Step on
// another, reading every column.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_util.h"
#include "orvak/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvak::fuzz::Run([&] {
    using namespace orvak;
    fuzz::TempDir();
    const std::string_view sql(reinterpret_cast<const char*>(data), size);
    for (int pass = 0; pass < 2; ++pass) {
      auto c = Conn::Open(":memory:", fuzz::SmallOptions());
      if (!c) return;
      Conn& conn = **c;
      if (!fuzz::Jail(conn).ok()) std::abort();
      fuzz::Deadline(conn);
      if (pass == 0) {
        (void)conn.Exec(sql);
      } else {
        fuzz::StepAll(conn, sql);
      }
      (void)conn.Close();
    }
    fuzz::ClearTempDir();
  });
  return 0;
}

// Fuzz target: the query of a "file:" URI (vfs, _pragma, psow, modeof,
// cache, mode and anything else), opened on a file in the harness's
// temporary directory, on the block VFS or in memory, and then used.
//
// The first byte picks the database; the rest is the query string. Queries
// that could run a second statement through _pragma are skipped.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "orvak/conn.h"
#include "orvak/orvakvfs/orvakvfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvak::fuzz::ClearTempDir();
  orvak::fuzz::Run([&] {
    using namespace orvak;
    static const bool registered = [] {
      orvakvfs::Register("raw", false);
      orvakvfs::Register("enc", true);
      return true;
    }();
    (void)registered;
    const std::string& dir = fuzz::TempDir();
    if (size == 0) return;
    const std::string_view query(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The path is ours: the query may name any VFS, but the file it opens
    // stays inside the temporary directory. A NUL would end the name early,
    // and '#' would start a fragment, which cannot change the path.
    if (query.find('\0') != std::string_view::npos) return;
    // Each _pragma runs as "PRAGMA value;" before the harness can install
    // its authorizer: a ';' (plain or escaped) would let a second statement
    // ATTACH a file anywhere.
    std::string lower(query);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find(';') != std::string::npos || lower.find("%3b") != std::string::npos) return;
    std::string uri;
    switch (data[0] % 4) {
      case 0:
        uri = "file:" + dir + "/f.db?";
        break;
      case 1:
        uri = "file:" + dir + "/f.db?vfs=raw&";
        break;
      case 2:
        uri = "file:" + dir + "/f.db?vfs=enc&";
        break;
      default:
        uri = "file::memory:?";
        break;
    }
    uri += query;
    auto c = Conn::Open(uri, fuzz::SmallOptions());
    if (c) {
      Conn& conn = **c;
      if (!fuzz::Jail(conn).ok()) std::abort();
      fuzz::Deadline(conn);
      (void)conn.Exec(
          "CREATE TABLE IF NOT EXISTS t(a INTEGER PRIMARY KEY, b TEXT);"
          "INSERT INTO t(b) VALUES ('x'), (zeroblob(5000));"
          "BEGIN; UPDATE t SET b = b || 'y'; COMMIT;");
      fuzz::StepAll(conn, "SELECT * FROM t; PRAGMA integrity_check; PRAGMA journal_mode;");
      (void)conn.Close();
    }
    fuzz::ClearTempDir();
  });
  return 0;
}

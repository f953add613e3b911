// Opens a database, writes in a transaction with bound arguments, reads the
// rows back with typed reads, and does the same on the sealed block VFS; it
// prints what it read, which consume.sh compares with what it expects. Built
// as a program (consumer) and as a shared object that a program loads
// (consumer_plugin, run by consumer_loader).
#include <cstdint>
#include <cstdio>
#include <string>

#include "orvak/orvak.h"

namespace {

orvak::Error Run(std::string_view name) {
  auto conn = orvak::Conn::Open(name);
  if (!conn) return conn.error();
  orvak::Conn& c = **conn;
  ORVAK_RETURN_IF_ERROR(c.Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)"));
  {
    auto txn = orvak::Transaction::Begin(c, orvak::TransactionMode::IMMEDIATE);
    if (!txn) return txn.error();
    ORVAK_RETURN_IF_ERROR(c.Exec("INSERT INTO t(k, v) VALUES (?, ?)", int64_t{1}, "one"));
    ORVAK_RETURN_IF_ERROR(c.Exec("INSERT INTO t(k, v) VALUES (?, ?)", int64_t{2}, "two"));
    ORVAK_RETURN_IF_ERROR(txn->Commit());
  }
  auto p = c.Prepare("SELECT k, v FROM t ORDER BY k");
  if (!p) return p.error();
  orvak::Stmt& s = *p->stmt;
  for (orvak::Stmt& row : s.Rows()) {
    std::printf("%s %lld %s\n", std::string(name).c_str(),
                static_cast<long long>(row.Get<int64_t>(0)), row.Get<std::string>(1).c_str());
  }
  ORVAK_RETURN_IF_ERROR(s.Err());
  ORVAK_RETURN_IF_ERROR(s.Close());
  return c.Close();
}

}  // namespace

int Main() {
  std::printf("orvak %s sqlite %s\n", std::string(orvak::Version()).c_str(),
              std::string(orvak::SQLiteVersion()).c_str());
  orvak::orvakvfs::Register("sealed", /*encrypt=*/true);
  for (std::string_view name : {":memory:", "file:/c.db?vfs=sealed"}) {
    if (orvak::Error err = Run(name)) {
      std::fprintf(stderr, "%s: %s\n", std::string(name).c_str(), err.Text().c_str());
      return 1;
    }
  }
  return 0;
}

// Built as a shared object (consumer_plugin), the program is a function that
// consumer_loader finds by name.
#ifdef ORVAK_CONSUMER_PLUGIN
extern "C" __attribute__((visibility("default"))) int orvak_consumer_run() { return Main(); }
#else
int main() { return Main(); }
#endif

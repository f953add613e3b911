// Connections for tests.
#ifndef ORVAK_TESTS_UTIL_CONN_TESTING_H_
#define ORVAK_TESTS_UTIL_CONN_TESTING_H_

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/stmt.h"

namespace orvak {

// A connection to name; null, with the test failed, when it cannot be
// opened.
inline std::unique_ptr<Conn> OpenOrFail(std::string_view name) {
  auto c = Conn::Open(name);
  if (!c) {
    ADD_FAILURE() << name << ": " << c.error().Text();
    return nullptr;
  }
  return std::move(*c);
}

// A connection to a new in-memory database.
inline std::unique_ptr<Conn> OpenMemory() { return OpenOrFail(":memory:"); }

// Every row of sql as text, columns joined by '|', one row a line, the way
// the sqlite3 shell prints them; a failure appends "error: " and its text.
inline std::string QueryText(Conn& c, std::string_view sql) {
  auto p = c.Prepare(sql);
  if (!p) return "error: " + p.error().Text();
  std::string out;
  while (p->stmt->Step()) {
    for (int i = 0; i < p->stmt->ColumnCount(); ++i) {
      if (i > 0) out += '|';
      out += std::string(p->stmt->ColumnRawText(i));
    }
    out += '\n';
  }
  if (!p->stmt->Err().ok()) out += "error: " + p->stmt->Err().Text();
  return out;
}

}  // namespace orvak

#endif  // ORVAK_TESTS_UTIL_CONN_TESTING_H_

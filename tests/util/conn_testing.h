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

// The rows that s steps to as text, columns joined by '|', one row a line,
// the way the sqlite3 shell prints them.
inline std::string RowsText(Stmt& s) {
  std::string out;
  while (s.Step()) {
    for (int i = 0; i < s.ColumnCount(); ++i) {
      if (i > 0) out += '|';
      out += std::string(s.ColumnRawText(i));
    }
    out += '\n';
  }
  return out;
}

// Every row of sql as RowsText writes them; a failure appends "error: " and
// its text.
inline std::string QueryText(Conn& c, std::string_view sql) {
  auto p = c.Prepare(sql);
  if (!p) return "error: " + p.error().Text();
  std::string out = RowsText(*p->stmt);
  if (!p->stmt->Err().ok()) out += "error: " + p->stmt->Err().Text();
  return out;
}

// QueryText with a failure appended as "error " and its code alone, for
// tests where the code matters and the text may vary.
inline std::string QueryTextOrCode(Conn& c, std::string_view sql) {
  auto p = c.Prepare(sql);
  if (!p) return "error " + std::to_string(p.error().code());
  std::string out = RowsText(*p->stmt);
  if (!p->stmt->Err().ok()) out += "error " + std::to_string(p->stmt->Err().code());
  return out;
}

// The first column of the first row of sql as text, no_row when there is
// no row, or "error: " and the error's text.
inline std::string QueryValue(Conn& c, std::string_view sql, std::string_view no_row = "") {
  auto p = c.Prepare(sql);
  if (!p) return "error: " + p.error().Text();
  Stmt& s = *p->stmt;
  std::string out(no_row);
  if (s.Step()) out = std::string(s.ColumnRawText(0));
  if (s.Err()) out = "error: " + s.Err().Text();
  (void)s.Close();
  return out;
}

// The statement of sql; null, with the test failed, when it does not
// prepare.
inline std::unique_ptr<Stmt> MustPrepare(Conn& c, std::string_view sql) {
  auto p = c.Prepare(sql);
  if (!p) {
    ADD_FAILURE() << sql << ": " << p.error().Text();
    return nullptr;
  }
  return std::move(p->stmt);
}

}  // namespace orvak

#endif  // ORVAK_TESTS_UTIL_CONN_TESTING_H_

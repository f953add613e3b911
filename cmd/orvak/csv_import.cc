// .import: rows of a CSV file (RFC 4180: fields in double quotes may hold
// separators, newlines and doubled quotes) into a table. In csv mode, or
// with --csv, fields are split at commas; in other modes at the current
// column separator, so that list mode reads '|'-separated files as SQLite's
// shell does. A table that does not exist is made from the first row, which
// then names its TEXT columns; an existing table takes every row. Rows
// with too few or too many fields are filled with NULL or cut, with a
// warning naming the line. The rows go in in one transaction.
#include <cstdio>
#include <optional>

#include "dot_commands.h"
#include "settings.h"
#include "shell.h"
#include "sql_text.h"
#include "text_format.h"

namespace orvak::shell {
namespace {

class CsvReader {
 public:
  CsvReader(FILE* in, char sep, char row_sep) : in_(in), sep_(sep), row_sep_(row_sep) {}

  // The next row's fields, or nothing at the end of the file.
  std::optional<std::vector<std::string>> Row() {
    line_ = next_line_;
    int c = std::getc(in_);
    if (c == EOF) return std::nullopt;
    std::vector<std::string> fields;
    for (;;) {
      std::string field;
      bool quoted = false;
      if (c == '"') {
        quoted = true;
        for (;;) {
          c = std::getc(in_);
          if (c == EOF) break;
          if (c == '\n') ++next_line_;
          if (c == '"') {
            c = std::getc(in_);
            if (c != '"') break;
          }
          field += static_cast<char>(c);
        }
      }
      while (c != EOF && c != sep_ && c != row_sep_) {
        field += static_cast<char>(c);
        c = std::getc(in_);
      }
      if (c == row_sep_ && row_sep_ == '\n') {
        ++next_line_;
        if (!quoted && !field.empty() && field.back() == '\r') field.pop_back();
      }
      fields.push_back(std::move(field));
      if (c != sep_) break;
      c = std::getc(in_);
    }
    return fields;
  }

  // The line on which the last row began.
  int line() const { return line_; }

 private:
  FILE* in_;
  char sep_;
  char row_sep_;
  int line_ = 1;
  int next_line_ = 1;
};

}  // namespace

bool ImportCommand(Shell& shell, const Args& args) {
  const Settings& st = shell.settings();
  bool csv = st.mode == Mode::kCsv;
  long skip = 0;
  std::vector<std::string> names;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--csv") {
      csv = true;
    } else if (args[i] == "--skip" && i + 1 < args.size()) {
      skip = std::atol(args[++i].c_str());
    } else {
      names.push_back(args[i]);
    }
  }
  if (names.size() != 2) {
    shell.PrintError("Usage: .import ?--csv? ?--skip N? FILE TABLE");
    return false;
  }
  const std::string& file = names[0];
  const std::string& table = names[1];
  const char sep = csv || st.col_sep.empty() ? ',' : st.col_sep[0];
  const char row_sep = csv || st.row_sep.empty() || st.row_sep == "\r\n" ? '\n' : st.row_sep[0];
  FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) {
    shell.PrintError(Format("Error: cannot open \"{}\"", file));
    return false;
  }
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{in};
  CsvReader reader(in, sep, row_sep);
  for (long i = 0; i < skip && reader.Row(); ++i) {
  }

  std::string name;  // the table as the statements write it: always quoted
  for (char c : table) name += c == '"' ? std::string("\"\"") : std::string(1, c);
  name = "\"" + name + "\"";

  auto cols = shell.Query("SELECT count(*) FROM pragma_table_info(" + QuoteText(table) + ")");
  if (!cols) {
    shell.PrintError("Error: " + Shell::Message(cols.error()));
    return false;
  }
  size_t ncol = std::stoul((*cols)[0][0]);
  if (ncol == 0) {
    auto header = reader.Row();
    if (!header) {
      shell.PrintError(Format("{}: empty file", file));
      return false;
    }
    std::string create = "CREATE TABLE " + name + "(\n";
    for (size_t i = 0; i < header->size(); ++i) {
      std::string col;
      for (char c : (*header)[i]) col += c == '"' ? std::string("\"\"") : std::string(1, c);
      create += (i > 0 ? ", \"" : "\"") + col + "\" TEXT";
    }
    create += ")";
    if (Error err = shell.Exec(create)) {
      shell.PrintError(Format("{} failed:\n{}", create, Shell::Message(err)));
      return false;
    }
    ncol = header->size();
  }

  std::string insert = "INSERT INTO " + name + " VALUES(";
  for (size_t i = 0; i < ncol; ++i) insert += i > 0 ? ",?" : "?";
  insert += ")";
  auto p = shell.conn().Prepare(insert);
  if (!p) {
    shell.PrintError("Error: " + Shell::Message(p.error()));
    return false;
  }
  Stmt& s = *p->stmt;
  const bool own_txn = shell.conn().GetAutocommit();
  if (own_txn) (void)shell.Exec("BEGIN");
  bool ok = true;
  while (auto row = reader.Row()) {
    if (row->size() == 1 && (*row)[0].empty()) continue;  // a blank line
    if (row->size() != ncol) {
      shell.PrintError(Format(
          "{}:{}: expected {} columns but found {} - {}", file, reader.line(), ncol, row->size(),
          row->size() < ncol ? "filling the rest with NULL" : "extras ignored"));
    }
    Error bound;
    for (size_t i = 0; i < ncol && !bound; ++i) {
      bound = i < row->size() ? s.BindText(static_cast<int>(i + 1), (*row)[i])
                              : s.BindNull(static_cast<int>(i + 1));
    }
    if (bound) {  // a field over SQLite's length limit of a gigabyte: no test makes one
      shell.PrintError(
          Format("{}:{}: INSERT failed: {}", file, reader.line(), Shell::Message(bound)));
      continue;
    }
    s.Step();
    if (s.Err()) {
      shell.PrintError(
          Format("{}:{}: INSERT failed: {}", file, reader.line(), Shell::Message(s.Err())));
      if (s.Err().Is(ErrorCode::INTERRUPT)) {
        ok = false;
        break;
      }
    }
    (void)s.Reset();
  }
  (void)s.Close();
  // An interrupted connection refuses every call until it has a live
  // context; the rollback must still run.
  if (!ok) shell.conn().SetInterrupt(Interrupt());
  if (own_txn) {
    if (Error err = shell.Exec(ok ? "COMMIT" : "ROLLBACK")) {
      shell.PrintError("Error: " + Shell::Message(err));
      // A COMMIT refused by a deferred constraint leaves the transaction
      // open; the statements after the import would join it unseen and be
      // lost at exit. The import is undone instead.
      if (!shell.conn().GetAutocommit()) (void)shell.Exec("ROLLBACK");
      ok = false;
    }
  }
  return ok;
}

}  // namespace orvak::shell

// .dump: the database as SQL that SQLite's shell (and this one) reads back
// into the same database:
//
//   PRAGMA foreign_keys=OFF;
//   BEGIN TRANSACTION;
//   each table in the order made: its CREATE, then one INSERT per row;
//   sqlite_sequence last, as DELETE FROM sqlite_sequence and its rows;
//   virtual tables as rows written into sqlite_schema (their shadow tables
//   come as ordinary tables), between PRAGMA writable_schema=ON and OFF;
//   indexes, triggers and views in the order made;
//   COMMIT;
//
// Values are literals that read back exactly: integers as they are, reals
// with 20 significant digits, text with newlines escaped, blobs as X'..'.

#include "dot_commands.h"
#include "output.h"
#include "schema.h"
#include "shell.h"
#include "sql_text.h"
#include "text_format.h"

namespace orvak::shell {
namespace {

// One INSERT per row of table; false after an error, which it reported.
bool DumpRows(Shell& shell, const std::string& table) {
  const std::string name = QuoteIdentifier(table);
  auto p = shell.conn().Prepare("SELECT * FROM " + name);
  if (!p) {
    shell.PrintError("Error: " + Shell::Message(p.error()));
    return false;
  }
  Stmt& s = *p->stmt;
  auto real = [&shell](double v) { return shell.FormatReal(v); };
  while (s.Step()) {
    std::string line = "INSERT INTO " + name + " VALUES(";
    for (int i = 0; i < s.ColumnCount(); ++i) {
      if (i > 0) line += ',';
      line += SqlLiteral(s, i, real);
    }
    shell.Print(line + ");\n");
  }
  if (s.Err()) {
    shell.PrintError("Error: " + Shell::Message(s.Err()));
    return false;
  }
  return true;
}

}  // namespace

bool DumpCommand(Shell& shell, const Args& args) {
  if (args.size() > 2) {
    shell.PrintError("Usage: .dump ?PATTERN?");
    return false;
  }
  const std::string filter = args.size() == 2 ? " AND name LIKE " + QuoteText(args[1]) : "";
  auto tables = shell.Query(
      "SELECT name, sql FROM sqlite_schema WHERE sql NOT NULL AND type = 'table'" + filter +
      " ORDER BY name = 'sqlite_sequence', rowid");
  if (!tables) {
    shell.PrintError("Error: " + Shell::Message(tables.error()));
    return false;
  }
  bool ok = true;
  bool writable_schema = false;
  shell.Print("PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n");
  for (const auto& row : *tables) {
    const std::string& name = row[0];
    const std::string& sql = row[1];
    if (name == "sqlite_sequence") {
      shell.Print("DELETE FROM sqlite_sequence;\n");
    } else if (name == "sqlite_stat1") {
      shell.Print("ANALYZE sqlite_schema;\n");
    } else if (name.starts_with("sqlite_")) {
      continue;
    } else if (sql.starts_with("CREATE VIRTUAL TABLE")) {
      if (!writable_schema) shell.Print("PRAGMA writable_schema=ON;\n");
      writable_schema = true;
      shell.Print(Format(
          "INSERT INTO sqlite_schema(type,name,tbl_name,rootpage,sql)"
          "VALUES('table',{},{},0,{});\n",
          QuoteText(name), QuoteText(name), QuoteText(sql)));
      continue;
    } else {
      shell.Print(ShownCreate(sql) + ";\n");
    }
    ok = DumpRows(shell, name) && ok;
  }
  auto others = shell.Query(
      "SELECT sql FROM sqlite_schema WHERE sql NOT NULL AND type IN ('index','trigger','view')" +
      filter + " ORDER BY rowid");
  if (!others) {
    shell.PrintError("Error: " + Shell::Message(others.error()));
    return false;
  }
  for (const auto& row : *others) shell.Print(row[0] + ";\n");
  if (writable_schema) shell.Print("PRAGMA writable_schema=OFF;\n");
  shell.Print(ok ? "COMMIT;\n" : "ROLLBACK; -- due to errors\n");
  return ok;
}

}  // namespace orvak::shell

// .dump: the database as SQL that SQLite's shell (and this one) reads back
// into the same database:
//
//   PRAGMA foreign_keys=OFF;
//   BEGIN TRANSACTION;
//   each table in the order made: its CREATE, then one INSERT per row;
//   sqlite_sequence last, as DELETE FROM sqlite_sequence and its rows;
//   each statistics table as ANALYZE sqlite_schema and its rows;
//   virtual tables as rows written into sqlite_schema (their shadow tables
//   come as ordinary tables), between PRAGMA writable_schema=ON and OFF;
//   indexes, triggers and views in the order made;
//   COMMIT;
//
// Values are literals that read back exactly: integers as they are, reals
// with 20 significant digits, text with newlines escaped, blobs as X'..'.

#include "dump.h"

#include "dot_commands.h"
#include "output.h"
#include "schema_commands.h"
#include "shell.h"
#include "sql_text.h"
#include "text_format.h"

namespace orvak::shell {
namespace {

// One INSERT per row of table; false after an error, which it reported.
bool DumpRows(Shell& shell, const std::string& table, const DumpSink& out) {
  const std::string name = QuoteIdentifier(table);
  // Generated columns take no values: an INSERT without a column list
  // leaves them out, so the rows must as well.
  auto cols = shell.Query("SELECT name FROM pragma_table_xinfo(" + QuoteText(table) +
                          ") WHERE hidden NOT IN (2, 3)");
  if (!cols) {
    shell.PrintError("Error: " + Shell::Message(cols.error()));
    return false;
  }
  std::string list;
  for (const auto& c : *cols) list += (list.empty() ? "" : ",") + QuoteIdentifier(c[0]);
  // The table is in this snapshot and its columns were just read: only a
  // Ctrl-C in the instant between the two fails the prepare.
  auto p =
      shell.conn().Prepare("SELECT " + (list.empty() ? std::string("*") : list) + " FROM " + name);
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
    out(line + ");\n");
  }
  if (s.Err()) {
    shell.PrintError("Error: " + Shell::Message(s.Err()));
    return false;
  }
  return true;
}

// The dump proper, inside Dump's savepoint.
bool DumpSnapshot(Shell& shell, std::string_view pattern, const DumpSink& out) {
  const std::string filter = pattern.empty() ? "" : " AND name LIKE " + QuoteText(pattern);
  auto tables =
      shell.Query("SELECT name, sql FROM sqlite_schema WHERE sql NOT NULL AND type = 'table'" +
                  filter + " ORDER BY name = 'sqlite_sequence', rowid");
  if (!tables) {
    shell.PrintError("Error: " + Shell::Message(tables.error()));
    return false;
  }
  bool ok = true;
  bool writable_schema = false;
  out("PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n");
  for (const auto& row : *tables) {
    const std::string& name = row[0];
    const std::string& sql = row[1];
    if (name == "sqlite_sequence") {
      out("DELETE FROM sqlite_sequence;\n");
    } else if (name.size() == 12 && name.starts_with("sqlite_stat")) {
      // sqlite_stat1 and sqlite_stat4 (sqlite_stat? in SQLite's shell): the
      // ANALYZE makes the tables, and the rows are the statistics.
      out("ANALYZE sqlite_schema;\n");
    } else if (name.starts_with("sqlite_")) {
      continue;  // no other internal table has a CREATE: a later SQLite's would be skipped
    } else if (sql.starts_with("CREATE VIRTUAL TABLE")) {
      if (!writable_schema) out("PRAGMA writable_schema=ON;\n");
      writable_schema = true;
      out(
          Format("INSERT INTO sqlite_schema(type,name,tbl_name,rootpage,sql)"
                 "VALUES('table',{},{},0,{});\n",
                 QuoteText(name), QuoteText(name), QuoteText(sql)));
      continue;
    } else {
      out(ShownCreate(sql) + ";\n");
    }
    ok = DumpRows(shell, name, out) && ok;
  }
  auto others = shell.Query(
      "SELECT sql FROM sqlite_schema WHERE sql NOT NULL AND type IN ('index','trigger','view')" +
      filter + " ORDER BY rowid");
  if (others) {
    for (const auto& row : *others) out(row[0] + ";\n");
  } else {
    shell.PrintError("Error: " + Shell::Message(others.error()));
    ok = false;
  }
  if (writable_schema) out("PRAGMA writable_schema=OFF;\n");
  out(ok ? "COMMIT;\n" : "ROLLBACK; -- due to errors\n");
  return ok;
}

}  // namespace

bool Dump(Shell& shell, std::string_view pattern, const DumpSink& out) {
  // One read transaction for every query below, as in SQLite's shell: a
  // commit by another connection meanwhile is in none of the dump.
  if (Error err = shell.Exec("SAVEPOINT dump")) {  // reads nothing: only an engine fault fails it
    shell.PrintError("Error: " + Shell::Message(err));
    return false;
  }
  const bool ok = DumpSnapshot(shell, pattern, out);
  if (shell.Exec("RELEASE dump")) {
    // A Ctrl-C refuses every call until the connection has a live context;
    // the savepoint must still end, or the statements after the dump would
    // join its transaction and be lost at exit.
    shell.conn().SetInterrupt(Interrupt());
    (void)shell.Exec("RELEASE dump");
  }
  return ok;
}

bool DumpCommand(Shell& shell, const Args& args) {
  if (args.size() > 2) {
    shell.PrintError("Usage: .dump ?PATTERN?");
    return false;
  }
  return Dump(shell, args.size() == 2 ? args[1] : "",
              [&shell](std::string_view text) { shell.Print(text); });
}

}  // namespace orvak::shell

// .tables, .indexes and .schema: lookups in sqlite_schema laid out as
// SQLite's shell lays them out. Names are listed in columns 80 characters
// wide, sorted and read down each column; the CREATE statements come in the
// order they were made.
#include "schema_commands.h"

#include <algorithm>

#include "dot_commands.h"
#include "shell.h"
#include "sql_text.h"
#include "text_format.h"

namespace orvak::shell {
namespace {

// names in columns of equal width, two blanks apart, down then across.
std::string Columns(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  size_t width = 0;
  for (const auto& n : names) width = std::max(width, n.size());
  const size_t cols = std::max<size_t>(1, 80 / (width + 2));
  const size_t rows = (names.size() + cols - 1) / cols;
  std::string out;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t i = r, c = 0; i < names.size(); i += rows, ++c) {
      if (c > 0) out += "  ";
      out += names[i] + std::string(width - names[i].size(), ' ');
    }
    out += '\n';
  }
  return out;
}

bool ListNames(Shell& shell, const Args& args, std::string_view sql_format) {
  if (args.size() > 2) {
    shell.PrintError(Format("Usage: {} ?PATTERN?", args[0]));
    return false;
  }
  const std::string pattern = QuoteText(args.size() == 2 ? args[1] : "%");
  auto rows = shell.Query(Format(sql_format, pattern));
  if (!rows) {
    shell.PrintError("Error: " + Shell::Message(rows.error()));
    return false;
  }
  std::vector<std::string> names;
  for (auto& row : *rows) names.push_back(std::move(row[0]));
  shell.Print(Columns(names));
  return true;
}

}  // namespace

std::string ShownCreate(std::string_view sql) {
  constexpr std::string_view kCreate = "CREATE TABLE ";
  if (sql.starts_with(kCreate) && sql.size() > kCreate.size() &&
      (sql[kCreate.size()] == '"' || sql[kCreate.size()] == '\'')) {
    return std::string(kCreate) + "IF NOT EXISTS " + std::string(sql.substr(kCreate.size()));
  }
  return std::string(sql);
}

bool TablesCommand(Shell& shell, const Args& args) {
  return ListNames(shell, args,
                   "SELECT name FROM sqlite_schema WHERE type IN ('table','view') "
                   "AND name NOT LIKE 'sqlite_%' AND name LIKE {} ORDER BY 1");
}

bool IndexesCommand(Shell& shell, const Args& args) {
  return ListNames(shell, args,
                   "SELECT name FROM sqlite_schema WHERE type='index' AND tbl_name LIKE {} "
                   "ORDER BY 1");
}

bool SchemaCommand(Shell& shell, const Args& args) {
  if (args.size() > 2) {
    shell.PrintError("Usage: .schema ?PATTERN?");
    return false;
  }
  std::string sql = "SELECT type, name, sql FROM sqlite_schema WHERE sql IS NOT NULL";
  if (args.size() == 2) sql += " AND tbl_name LIKE " + QuoteText(args[1]);
  auto rows = shell.Query(sql + " ORDER BY rowid");
  if (!rows) {
    shell.PrintError("Error: " + Shell::Message(rows.error()));
    return false;
  }
  std::string out;
  for (const auto& row : *rows) {
    out += ShownCreate(row[2]);
    if (row[0] == "view") {
      // The view's columns, which its text does not always show.
      auto cols = shell.Query("SELECT name FROM pragma_table_info(" + QuoteText(row[1]) + ")");
      if (cols && !cols->empty()) {
        std::string list;
        for (const auto& c : *cols) list += (list.empty() ? "" : ",") + QuoteIdentifier(c[0]);
        out += Format("\n/* {}({}) */", QuoteIdentifier(row[1]), list);
      }
    }
    out += ";\n";
  }
  shell.Print(out);
  return true;
}

}  // namespace orvak::shell

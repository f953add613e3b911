// The output modes. Each writes what SQLite's shell writes for the same rows:
//
//   list, tabs, csv  values joined by the column separator, each row ended by
//                    the row separator; csv quotes a value holding a blank,
//                    a control or non-ASCII byte, a quote or the separator,
//                    and the empty text.
//   line             one "name = value" line per column, names right-aligned
//                    to at least 5 characters, a blank line between rows.
//   column, box      columns as wide as their widest value or name; values
//                    with newlines take several lines, and then rows are set
//                    apart (a blank line in column mode, a rule in box mode).
//   json             an array of objects, one row a line.
//   insert           one INSERT statement per row.
//
// Text is shown as text; a blob is shown as its bytes up to the first NUL
// in the text modes, as a string in json and as X'..' in insert mode.
#include "output.h"

#include <algorithm>
#include <vector>

#include "sql_text.h"

namespace orvak::shell {
namespace {

void Put(FILE* out, std::string_view s) { std::fwrite(s.data(), 1, s.size(), out); }

// The display text of a column: what SQLite's column text gives, with NULL
// as null_value.
std::string DisplayText(const Stmt& s, int col, const std::string& null_value) {
  switch (s.ColumnType(col)) {
    case Datatype::NULL_:
      return null_value;
    case Datatype::BLOB: {
      auto b = s.ColumnRawBlob(col);
      const auto nul = std::find(b.begin(), b.end(), uint8_t{0});
      return std::string(b.begin(), nul);
    }
    case Datatype::INTEGER:
    case Datatype::FLOAT:
    case Datatype::TEXT:
      break;
  }
  return std::string(s.ColumnRawText(col));
}

std::string CsvField(std::string_view text, std::string_view sep) {
  bool quote = text.empty() || (!sep.empty() && text.find(sep) != std::string_view::npos);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '"') quote = true;
  }
  if (!quote) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + '"';
}

std::string JsonValue(const Stmt& s, int col, const RealFormatter& real) {
  switch (s.ColumnType(col)) {
    case Datatype::NULL_:
      return "null";
    case Datatype::INTEGER:
      return std::string(s.ColumnRawText(col));
    case Datatype::FLOAT:
      return SqlLiteral(s, col, real);
    case Datatype::BLOB: {
      auto b = s.ColumnRawBlob(col);
      return JsonString(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case Datatype::TEXT:
      break;
  }
  return JsonString(s.ColumnRawText(col));
}

// Display width of UTF-8 text: one per code point.
size_t Width(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// The lines of a value in column and box mode, tabs expanded to stops of 8.
std::vector<std::string> CellLines(std::string_view text) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (char c : text) {
    if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else if (c == '\t') {
      do {
        lines.back() += ' ';
      } while (++col % 8 != 0);
    } else {
      lines.back() += c;
      if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++col;
    }
  }
  return lines;
}

std::string Pad(std::string_view s, size_t width) {
  std::string out(s);
  const size_t w = Width(s);
  if (w < width) out.append(width - w, ' ');
  return out;
}

std::string Centre(std::string_view s, size_t width) {
  const size_t w = Width(s);
  if (w >= width) return std::string(s);
  const size_t left = (width - w) / 2;
  return std::string(left, ' ') + std::string(s) + std::string(width - w - left, ' ');
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The column and box modes: the whole result, then its layout.
class Table {
 public:
  Table(const Stmt& s, bool box) : box_(box) {
    for (int i = 0; i < s.ColumnCount(); ++i) names_.emplace_back(s.ColumnName(i));
    widths_.resize(names_.size());
    for (size_t i = 0; i < names_.size(); ++i) widths_[i] = Width(names_[i]);
  }

  void Add(const Stmt& s, const std::string& null_value) {
    std::vector<std::vector<std::string>> row;
    for (size_t i = 0; i < names_.size(); ++i) {
      row.push_back(CellLines(DisplayText(s, static_cast<int>(i), null_value)));
      if (row.back().size() > 1) multiline_ = true;
      for (const auto& line : row.back()) widths_[i] = std::max(widths_[i], Width(line));
    }
    rows_.push_back(std::move(row));
  }

  void Print(FILE* out, bool headers) const {
    if (rows_.empty()) return;
    if (box_) {
      Rule(out, "┌", "┬", "┐");
      std::string line = "│";
      for (size_t i = 0; i < names_.size(); ++i) line += " " + Centre(names_[i], widths_[i]) + " │";
      Put(out, line + "\n");
      Rule(out, "├", "┼", "┤");
    } else if (headers) {
      std::string names, dashes;
      for (size_t i = 0; i < names_.size(); ++i) {
        if (i > 0) names += "  ", dashes += "  ";
        names += Pad(names_[i], widths_[i]);
        dashes += std::string(widths_[i], '-');
      }
      Put(out, names + "\n" + dashes + "\n");
    }
    for (size_t r = 0; r < rows_.size(); ++r) {
      if (r > 0 && multiline_) {
        if (box_) {
          Rule(out, "├", "┼", "┤");
        } else {
          Put(out, "\n");
        }
      }
      size_t height = 1;
      for (const auto& cell : rows_[r]) height = std::max(height, cell.size());
      for (size_t l = 0; l < height; ++l) {
        std::string line = box_ ? "│" : "";
        for (size_t i = 0; i < names_.size(); ++i) {
          const auto& cell = rows_[r][i];
          const std::string text = Pad(l < cell.size() ? cell[l] : "", widths_[i]);
          if (box_) {
            line += " " + text + " │";
          } else {
            line += (i > 0 ? "  " : "") + text;
          }
        }
        Put(out, line + "\n");
      }
    }
    if (box_) Rule(out, "└", "┴", "┘");
  }

 private:
  void Rule(FILE* out, std::string_view left, std::string_view mid, std::string_view right) const {
    std::string line(left);
    for (size_t i = 0; i < widths_.size(); ++i) {
      if (i > 0) line += mid;
      line += Repeat("─", widths_[i] + 2);
    }
    Put(out, line + std::string(right) + "\n");
  }

  bool box_;
  bool multiline_ = false;
  std::vector<std::string> names_;
  std::vector<size_t> widths_;
  std::vector<std::vector<std::vector<std::string>>> rows_;  // row, column, line
};

void PrintRow(const Stmt& s, const Settings& st, const RealFormatter& real, FILE* out,
              int64_t row) {
  const int n = s.ColumnCount();
  switch (st.mode) {
    case Mode::kList:
    case Mode::kTabs:
    case Mode::kCsv: {
      const bool csv = st.mode == Mode::kCsv;
      auto field = [&](std::string text) { return csv ? CsvField(text, st.col_sep) : text; };
      std::string line;
      if (row == 0 && st.headers) {
        for (int i = 0; i < n; ++i) {
          if (i > 0) line += st.col_sep;
          line += field(std::string(s.ColumnName(i)));
        }
        line += st.row_sep;
      }
      for (int i = 0; i < n; ++i) {
        if (i > 0) line += st.col_sep;
        line += s.ColumnNull(i) ? st.null_value : field(DisplayText(s, i, st.null_value));
      }
      Put(out, line + st.row_sep);
      break;
    }
    case Mode::kLine: {
      size_t width = 5;
      for (int i = 0; i < n; ++i) width = std::max(width, Width(s.ColumnName(i)));
      std::string text = row > 0 ? "\n" : "";
      for (int i = 0; i < n; ++i) {
        const std::string_view name = s.ColumnName(i);
        text += std::string(width - std::min(width, Width(name)), ' ') + std::string(name) + " = " +
                DisplayText(s, i, st.null_value) + "\n";
      }
      Put(out, text);
      break;
    }
    case Mode::kJson: {
      std::string text = row == 0 ? "[{" : ",\n{";
      for (int i = 0; i < n; ++i) {
        if (i > 0) text += ',';
        text += JsonString(s.ColumnName(i)) + ":" + JsonValue(s, i, real);
      }
      Put(out, text + "}");
      break;
    }
    case Mode::kInsert: {
      std::string text = "INSERT INTO " + QuoteIdentifier(st.insert_table);
      if (st.headers) {
        text += '(';
        for (int i = 0; i < n; ++i) {
          if (i > 0) text += ',';
          text += QuoteIdentifier(s.ColumnName(i));
        }
        text += ')';
      }
      text += " VALUES(";
      for (int i = 0; i < n; ++i) {
        if (i > 0) text += ',';
        text += SqlLiteral(s, i, real);
      }
      Put(out, text + ");\n");
      break;
    }
    case Mode::kColumn:
    case Mode::kBox:
      break;  // never here: PrintRows tables these modes itself
  }
}

}  // namespace

std::string SqlLiteral(const Stmt& s, int col, const RealFormatter& real) {
  switch (s.ColumnType(col)) {
    case Datatype::NULL_:
      return "NULL";
    case Datatype::INTEGER:
      return std::string(s.ColumnRawText(col));
    case Datatype::FLOAT:
      return real(s.ColumnDouble(col));
    case Datatype::BLOB: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out = "X'";
      for (uint8_t b : s.ColumnRawBlob(col)) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      return out + "'";
    }
    case Datatype::TEXT:
      break;
  }
  return QuoteText(s.ColumnRawText(col));
}

Error PrintRows(Stmt& stmt, const Settings& settings, const RealFormatter& real, FILE* out) {
  const bool tabled = settings.mode == Mode::kColumn || settings.mode == Mode::kBox;
  Table table(stmt, settings.mode == Mode::kBox);
  int64_t rows = 0;
  while (stmt.Step()) {
    if (tabled) {
      table.Add(stmt, settings.null_value);
    } else {
      PrintRow(stmt, settings, real, out, rows);
    }
    ++rows;
  }
  if (tabled) table.Print(out, settings.headers);
  if (settings.mode == Mode::kJson && rows > 0) Put(out, "]\n");
  return stmt.Err();
}

}  // namespace orvak::shell

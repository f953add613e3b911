// Quoting and the complete-statement test. Both follow what SQLite's shell
// reads and writes, so that a dump made here loads in SQLite's shell and
// lines typed here run when SQLite's shell would run them.
#include "sql_text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace orvak::shell {
namespace {

// SQLite's keywords, sorted, in upper case.
// clang-format off
constexpr std::array<std::string_view, 147> kKeywords = {
    "ABORT", "ACTION", "ADD", "AFTER", "ALL", "ALTER", "ALWAYS", "ANALYZE", "AND", "AS", "ASC",
    "ATTACH", "AUTOINCREMENT", "BEFORE", "BEGIN", "BETWEEN", "BY", "CASCADE", "CASE", "CAST",
    "CHECK", "COLLATE", "COLUMN", "COMMIT", "CONFLICT", "CONSTRAINT", "CREATE", "CROSS",
    "CURRENT", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "DATABASE", "DEFAULT",
    "DEFERRABLE", "DEFERRED", "DELETE", "DESC", "DETACH", "DISTINCT", "DO", "DROP", "EACH",
    "ELSE", "END", "ESCAPE", "EXCEPT", "EXCLUDE", "EXCLUSIVE", "EXISTS", "EXPLAIN", "FAIL",
    "FILTER", "FIRST", "FOLLOWING", "FOR", "FOREIGN", "FROM", "FULL", "GENERATED", "GLOB",
    "GROUP", "GROUPS", "HAVING", "IF", "IGNORE", "IMMEDIATE", "IN", "INDEX", "INDEXED",
    "INITIALLY", "INNER", "INSERT", "INSTEAD", "INTERSECT", "INTO", "IS", "ISNULL", "JOIN",
    "KEY", "LAST", "LEFT", "LIKE", "LIMIT", "MATCH", "MATERIALIZED", "NATURAL", "NO", "NOT",
    "NOTHING", "NOTNULL", "NULL", "NULLS", "OF", "OFFSET", "ON", "OR", "ORDER", "OTHERS",
    "OUTER", "OVER", "PARTITION", "PLAN", "PRAGMA", "PRECEDING", "PRIMARY", "QUERY", "RAISE",
    "RANGE", "RECURSIVE", "REFERENCES", "REGEXP", "REINDEX", "RELEASE", "RENAME", "REPLACE",
    "RESTRICT", "RETURNING", "RIGHT", "ROLLBACK", "ROW", "ROWS", "SAVEPOINT", "SELECT", "SET",
    "TABLE", "TEMP", "TEMPORARY", "THEN", "TIES", "TO", "TRANSACTION", "TRIGGER", "UNBOUNDED",
    "UNION", "UNIQUE", "UPDATE", "USING", "VACUUM", "VALUES", "VIEW", "VIRTUAL", "WHEN",
    "WHERE", "WINDOW", "WITH", "WITHOUT",
};
// clang-format on

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

bool IsWordChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// What the tokenizer of IsComplete and IsBlank found next.
enum class Token { kBlank, kSemicolon, kWord, kOther, kUnterminated };

// Reads one token of sql at pos, moving pos past it; word receives a word.
Token NextToken(std::string_view sql, size_t& pos, std::string_view& word) {
  const char c = sql[pos];
  if (std::isspace(static_cast<unsigned char>(c))) {
    ++pos;
    return Token::kBlank;
  }
  if (c == '-' && pos + 1 < sql.size() && sql[pos + 1] == '-') {
    const size_t nl = sql.find('\n', pos);
    pos = nl == std::string_view::npos ? sql.size() : nl + 1;
    return Token::kBlank;
  }
  if (c == '/' && pos + 1 < sql.size() && sql[pos + 1] == '*') {
    const size_t end = sql.find("*/", pos + 2);
    if (end == std::string_view::npos) {
      pos = sql.size();
      return Token::kUnterminated;
    }
    pos = end + 2;
    return Token::kBlank;
  }
  if (c == '\'' || c == '"' || c == '`' || c == '[') {
    const char close = c == '[' ? ']' : c;
    const size_t end = sql.find(close, pos + 1);
    if (end == std::string_view::npos) {
      pos = sql.size();
      return Token::kUnterminated;
    }
    pos = end + 1;  // a doubled quote reads as two strings, which is the same
    return Token::kOther;
  }
  if (c == ';') {
    ++pos;
    return Token::kSemicolon;
  }
  if (IsWordChar(c)) {
    const size_t start = pos;
    while (pos < sql.size() && IsWordChar(sql[pos])) ++pos;
    word = sql.substr(start, pos - start);
    return Token::kWord;
  }
  ++pos;
  return Token::kOther;
}

}  // namespace

bool IsKeyword(std::string_view name) {
  return std::binary_search(kKeywords.begin(), kKeywords.end(), Upper(name));
}

std::string QuoteIdentifier(std::string_view name) {
  bool plain =
      !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
      std::all_of(name.begin(), name.end(),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  if (plain && !IsKeyword(name)) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string QuoteText(std::string_view text) {
  const bool nl = Contains(text, "\n");
  const bool cr = Contains(text, "\r");
  const std::string_view nl_escape = Contains(text, "\\n") ? "\\012" : "\\n";
  const std::string_view cr_escape = Contains(text, "\\r") ? "\\015" : "\\r";
  std::string lit = "'";
  for (char c : text) {
    if (c == '\'') {
      lit += "''";
    } else if (c == '\n') {
      lit += nl_escape;
    } else if (c == '\r') {
      lit += cr_escape;
    } else {
      lit += c;
    }
  }
  lit += '\'';
  if (cr) lit = "replace(" + lit + ",'" + std::string(cr_escape) + "',char(13))";
  if (nl) lit = "replace(" + lit + ",'" + std::string(nl_escape) + "',char(10))";
  return lit;
}

bool IsComplete(std::string_view sql) {
  // A CREATE TRIGGER statement holds semicolons of its own: only the one
  // after its END finishes it. prefix follows the words that open a
  // statement: 0 at its start (EXPLAIN may come first), 1 after CREATE, 2
  // after CREATE TEMP, 3 once the statement is known not to be a trigger.
  bool complete = false;
  bool trigger = false;
  bool after_end = false;
  int prefix = 0;
  size_t pos = 0;
  while (pos < sql.size()) {
    std::string_view word;
    switch (NextToken(sql, pos, word)) {
      case Token::kBlank:
        break;
      case Token::kUnterminated:
        return false;
      case Token::kSemicolon:
        if (trigger && !after_end) {
          complete = false;
          break;
        }
        complete = true;
        trigger = after_end = false;
        prefix = 0;
        break;
      case Token::kWord: {
        complete = false;
        const std::string w = Upper(word);
        after_end = w == "END";
        if (prefix == 0) {
          prefix = w == "EXPLAIN" ? 0 : w == "CREATE" ? 1 : 3;
        } else if (prefix == 1 || prefix == 2) {
          if (w == "TRIGGER") {
            trigger = true;
            prefix = 3;
          } else if (prefix == 1 && (w == "TEMP" || w == "TEMPORARY")) {
            prefix = 2;
          } else {
            prefix = 3;
          }
        }
        break;
      }
      case Token::kOther:
        complete = false;
        after_end = false;
        if (prefix < 3) prefix = 3;
        break;
    }
  }
  return complete;
}

bool IsBlank(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    std::string_view word;
    if (NextToken(text, pos, word) != Token::kBlank) return false;
  }
  return true;
}

}  // namespace orvak::shell

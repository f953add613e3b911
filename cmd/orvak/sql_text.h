// SQL text the shell writes and reads: identifier and literal quoting as
// SQLite's shell does it (for .dump and the insert mode), and the test for a
// complete statement that decides when typed lines are run.
#ifndef ORVAK_CMD_ORVAK_SQL_TEXT_H_
#define ORVAK_CMD_ORVAK_SQL_TEXT_H_

#include <string>
#include <string_view>

namespace orvak::shell {

// Whether name is one of SQLite's keywords, ignoring case.
bool IsKeyword(std::string_view name);

// name as an SQL identifier: unchanged when it is a plain word that is no
// keyword, else in double quotes with inner quotes doubled.
std::string QuoteIdentifier(std::string_view name);

// text as an SQL string literal. Newlines and carriage returns are written
// as escapes that replace() turns back, so the literal stays on one line:
// replace('a\nb','\n',char(10)), with \012 and \015 as the escapes when the
// text already holds "\n" or "\r".
std::string QuoteText(std::string_view text);

// Whether sql ends a statement: it ends with a semicolon outside strings,
// quoted names and comments, and a CREATE TRIGGER has reached its END.
bool IsComplete(std::string_view sql);

// Whether text holds only blanks and comments.
bool IsBlank(std::string_view text);

}  // namespace orvak::shell

#endif  // ORVAK_CMD_ORVAK_SQL_TEXT_H_

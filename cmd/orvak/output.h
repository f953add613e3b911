// Output modes: how the rows of a statement are written in each of the
// shell's modes, with SQLite's shell's layout for each.
#ifndef ORVAK_CMD_ORVAK_OUTPUT_H_
#define ORVAK_CMD_ORVAK_OUTPUT_H_

#include <cstdio>
#include <functional>
#include <string>

#include "orvak/stmt.h"
#include "settings.h"

namespace orvak::shell {

// Writes a double as an SQL literal that reads back as the same double (the
// insert and json modes, and .dump).
using RealFormatter = std::function<std::string(double)>;

// Steps stmt to its end and writes its rows to out in the mode of settings.
// The column and box modes hold every row until the last, to size their
// columns. Returns what stepping returned: the statement's error, if any.
// Rows printed before a failure stay printed.
Error PrintRows(Stmt& stmt, const Settings& settings, const RealFormatter& real, FILE* out);

// The value of column col of stmt's current row as an SQL literal.
std::string SqlLiteral(const Stmt& stmt, int col, const RealFormatter& real);

}  // namespace orvak::shell

#endif  // ORVAK_CMD_ORVAK_OUTPUT_H_

// The dump of a database as SQL, for .dump and for rebuilding a database.
#ifndef ORVAK_CMD_ORVAK_DUMP_H_
#define ORVAK_CMD_ORVAK_DUMP_H_

#include <functional>
#include <string_view>

namespace orvak::shell {

class Shell;

// Receives the dump in pieces, each one or more complete statements.
using DumpSink = std::function<void(std::string_view)>;

// Writes the current database (the tables, indexes, triggers and views
// whose names are LIKE pattern; all when it is empty) to out as SQL that
// SQLite's shell reads back. False after an error, which it reported.
bool Dump(Shell& shell, std::string_view pattern, const DumpSink& out);

}  // namespace orvak::shell

#endif  // ORVAK_CMD_ORVAK_DUMP_H_

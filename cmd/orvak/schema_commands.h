// The schema as SQLite's shell shows it, shared by .schema and .dump.
#ifndef ORVAK_CMD_ORVAK_SCHEMA_COMMANDS_H_
#define ORVAK_CMD_ORVAK_SCHEMA_COMMANDS_H_

#include <string>
#include <string_view>

namespace orvak::shell {

// A table's CREATE statement as shown: a table whose stored name is quoted
// becomes "CREATE TABLE IF NOT EXISTS", so that a dump loads into a
// database that already has it.
std::string ShownCreate(std::string_view sql);

}  // namespace orvak::shell

#endif  // ORVAK_CMD_ORVAK_SCHEMA_COMMANDS_H_

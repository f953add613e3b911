// Dot commands: the table of commands and the functions behind them, which
// live in the files of their topics (schema_commands.cc, dump.cc,
// csv_import.cc, orvak_commands.cc, sealed_commands.cc).
#ifndef ORVAK_CMD_ORVAK_DOT_COMMANDS_H_
#define ORVAK_CMD_ORVAK_DOT_COMMANDS_H_

#include <string>
#include <string_view>
#include <vector>

namespace orvak::shell {

class Shell;

// Runs the dot command of line (which starts with '.'). False on an error,
// which it has reported.
bool RunDotCommand(Shell& shell, std::string_view line);

// The words of a dot command as SQLite's shell splits them: by blanks, with
// '...' taken as it is and "..." with backslash escapes resolved.
std::vector<std::string> SplitArguments(std::string_view line);

// \t, \n, \r, \\, \" and \NNN (octal) resolved, as in .separator.
std::string ResolveEscapes(std::string_view text);

// A command's arguments, the command's name first.
using Args = std::vector<std::string>;

// The commands kept beside their topics. Each reports its own errors and
// returns false after one.
bool TablesCommand(Shell& shell, const Args& args);
bool IndexesCommand(Shell& shell, const Args& args);
bool SchemaCommand(Shell& shell, const Args& args);
bool DumpCommand(Shell& shell, const Args& args);
bool ImportCommand(Shell& shell, const Args& args);
bool VfsCommand(Shell& shell, const Args& args);
bool ChecksumsCommand(Shell& shell, const Args& args);
bool IntegrityCommand(Shell& shell, const Args& args);
bool KeyCommand(Shell& shell, const Args& args);
bool RekeyCommand(Shell& shell, const Args& args);

// Whether line is a dot command that the line editor's history must not
// keep: one that deals with keys (a secret typed there by mistake stays
// off the disk).
bool KeepOutOfHistory(std::string_view line);

}  // namespace orvak::shell

#endif  // ORVAK_CMD_ORVAK_DOT_COMMANDS_H_

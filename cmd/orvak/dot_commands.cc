// The dot-command table, the splitting of a command line into words, and
// the commands that only change settings or where input and output go.
// Names, arguments and messages are those of SQLite's shell.
#include "dot_commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "line_reader.h"
#include "shell.h"
#include "text_format.h"

namespace orvak::shell {
namespace {

// Spellings match without regard to case. A string of digits counts by its value, so "2" is true
// and "00" is false. Anything else, including "-1" and the empty string, gives nullopt, which
// leaves the choice of a fallback to the caller.
std::optional<bool> Boolean(std::string_view text) {
  std::string t(text);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "on" || t == "yes" || t == "true") return true;
  if (t == "off" || t == "no" || t == "false") return false;
  if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(c); }))
    return std::stoll(t.substr(0, 18)) != 0;
  return std::nullopt;
}

// An on|off setting. A word that is no boolean counts as "no", with a
// warning, as SQLite's shell does.
bool SetFlag(Shell& shell, const Args& args, bool& flag) {
  // A wrong argument count leaves the flag as it was; only a call with exactly one argument writes
  // it.
  if (args.size() != 2) {
    shell.PrintError(Format("Usage: {} on|off", args[0]));
    return false;
  }
  auto b = Boolean(args[1]);
  if (!b) {
    shell.PrintError(Format("ERROR: Not a boolean value: \"{}\". Assuming \"no\".", args[1]));
  }
  // After the warning the flag is still written, as off, and the command counts as a success.
  flag = b.value_or(false);
  return true;
}

// A text the way .show writes it: in double quotes, escapes for controls.
std::string Quoted(std::string_view text) {
  // The escapes written here are among those ResolveEscapes undoes, so a separator shown as "\t"
  // can be typed back in that form.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// The on|off commands hand SetFlag a reference into the shell's settings, so the change is in
// place when it returns.
bool BailCommand(Shell& shell, const Args& args) {
  return SetFlag(shell, args, shell.settings().bail);
}
bool ChangesCommand(Shell& shell, const Args& args) {
  return SetFlag(shell, args, shell.settings().changes);
}
bool EchoCommand(Shell& shell, const Args& args) {
  return SetFlag(shell, args, shell.settings().echo);
}
bool HeadersCommand(Shell& shell, const Args& args) {
  return SetFlag(shell, args, shell.settings().headers);
}
bool TimerCommand(Shell& shell, const Args& args) {
  return SetFlag(shell, args, shell.settings().timer);
}

bool ModeCommand(Shell& shell, const Args& args) {
  Settings& st = shell.settings();
  if (args.size() == 1) {
    shell.Print(Format("current output mode: {}\n", ModeName(st.mode)));
    return true;
  }
  auto mode = ModeByName(args[1]);
  // An unknown name is tested first, so *mode is read only when it holds a value. A table name is
  // accepted for insert alone: `.mode csv t` gets the usage line, `.mode foo` the list of modes,
  // and both leave the mode unchanged.
  if (!mode || args.size() > 3 || (args.size() == 3 && *mode != Mode::kInsert)) {
    shell.PrintError(
        mode ? "Usage: .mode MODE ?TABLE?"
             : "Error: mode should be one of: box column csv insert json line list tabs");
    return false;
  }
  st.SetMode(*mode);
  // The table is set on each switch to insert, so a plain `.mode insert` goes back to "table"
  // rather than keeping an earlier name.
  if (*mode == Mode::kInsert) st.insert_table = args.size() == 3 ? args[2] : "table";
  return true;
}

bool NullvalueCommand(Shell& shell, const Args& args) {
  if (args.size() != 2) {
    shell.PrintError("Usage: .nullvalue STRING");
    return false;
  }
  // SplitArguments resolves escapes only inside double quotes; this call makes a bare \t or a '\t'
  // work too.
  shell.settings().null_value = ResolveEscapes(args[1]);
  return true;
}

bool SeparatorCommand(Shell& shell, const Args& args) {
  if (args.size() < 2 || args.size() > 3) {
    shell.PrintError("Usage: .separator COL ?ROW?");
    return false;
  }
  shell.settings().col_sep = ResolveEscapes(args[1]);
  // With COL alone the row separator keeps its current value.
  if (args.size() == 3) shell.settings().row_sep = ResolveEscapes(args[2]);
  return true;
}

bool OpenCommand(Shell& shell, const Args& args) {
  bool fresh = false, readonly = false;
  std::string file;
  // Options and the file name may come in any order. The whole line is checked before shell.Open
  // is called, so a bad option or a second name leaves the current database alone. A file whose
  // name starts with '-' has to be given with a path, such as ./-x.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--new" || args[i] == "-new") {
      fresh = true;
    } else if (args[i] == "--readonly" || args[i] == "-readonly") {
      readonly = true;
    } else if (args[i].starts_with('-')) {
      shell.PrintError(Format("unknown option: {}", args[i]));
      return false;
    } else if (file.empty()) {
      file = args[i];
    } else {
      shell.PrintError("extra argument: \"" + args[i] + "\"");
      return false;
    }
  }
  if (Error err = shell.Open(file, readonly, fresh)) {
    shell.PrintError(
        Format("Error: unable to open database \"{}\": {}", file, Shell::Message(err)));
    return false;
  }
  return true;
}

bool OutputCommand(Shell& shell, const Args& args) {
  // One function serves .output and .once. The comparison works for abbreviations as well, because
  // RunDotCommand has already put the full name into args[0].
  const bool once = args[0] == ".once";
  if (args.size() > 2 || (once && args.size() != 2)) {
    shell.PrintError(once ? "Usage: .once FILE" : "Usage: .output ?FILE?");
    return false;
  }
  if (Error err = shell.SetOutput(args.size() == 2 ? args[1] : "", once)) {
    shell.PrintError("Error: " + err.Text());
    return false;
  }
  return true;
}

bool ReadCommand(Shell& shell, const Args& args) {
  if (args.size() != 2) {
    shell.PrintError("Usage: .read FILE");
    return false;
  }
  FILE* f = std::fopen(args[1].c_str(), "rb");
  if (f == nullptr) {
    shell.PrintError(Format("Error: cannot open \"{}\"", args[1]));
    return false;
  }
  auto reader = FileLineReader(f);
  const bool ok = shell.RunLines(*reader, Source::kScript);
  // The file stays open until RunLines is back, since the reader draws its lines from it; the
  // result of the script becomes the result of the command.
  std::fclose(f);
  return ok;
}

bool QuitCommand(Shell& shell, const Args& args) {
  int code = 0;
  // Only .exit looks at its argument; .quit ends with 0 whatever follows it. Text that does not
  // start with a number gives 0 through atoi.
  if (args[0] == ".exit" && args.size() > 1) code = std::atoi(args[1].c_str());
  shell.RequestQuit(code);
  return true;
}

bool ShowCommand(Shell& shell, const Args& /*args*/) {
  const Settings& st = shell.settings();
  auto onoff = [](bool b) { return std::string(b ? "on" : "off"); };
  const std::pair<std::string_view, std::string> rows[] = {
      {"echo", onoff(st.echo)},
      {"headers", onoff(st.headers)},
      {"mode", std::string(ModeName(st.mode))},
      {"nullvalue", Quoted(st.null_value)},
      {"output", std::string(shell.output_name())},
      {"colseparator", Quoted(st.col_sep)},
      {"rowseparator", Quoted(st.row_sep)},
      {"timer", onoff(st.timer)},
      {"changes", onoff(st.changes)},
      {"bail", onoff(st.bail)},
      {"filename", shell.filename().empty() ? ":memory:" : shell.filename()},
      {"vfs", shell.vfs().empty() ? "os" : shell.vfs()},
      {"key", shell.key().is_set() ? "set" : "not set"},  // never the key itself
  };
  std::string text;
  // Names are right-aligned to 12 columns: "echo" gets 8 blanks, "colseparator" none. The min
  // keeps the unsigned subtraction from wrapping if a longer name is added.
  for (const auto& [name, value] : rows)
    text += std::string(12 - std::min<size_t>(12, name.size()), ' ') + std::string(name) + ": " +
            value + "\n";
  shell.Print(text);
  return true;
}

// Declared ahead because the table holds a pointer to this function, while its body walks the
// table.
bool HelpCommand(Shell& shell, const Args& args);

struct Command {
  std::string_view name;
  std::string_view usage;
  // An empty help text hides the entry from .help; the alternative spellings at the end of the
  // table use this.
  std::string_view help;
  bool (*run)(Shell&, const Args&);
  bool no_history = false;  // the line stays out of the line editor's history
};

// In .help's order.
constexpr std::array<Command, 28> kCommands = {{
    {".bail", ".bail on|off", "Stop after hitting an error.  Default OFF", BailCommand},
    {".changes", ".changes on|off", "Show number of rows changed by SQL", ChangesCommand},
    {".checksums", ".checksums ?on|off?",
     "Page checksums (8 reserved bytes per page) on or off; rewrites the database",
     ChecksumsCommand},
    {".dump", ".dump ?PATTERN?", "Render database content as SQL", DumpCommand},
    {".echo", ".echo on|off", "Turn command echo on or off", EchoCommand},
    {".exit", ".exit ?CODE?", "Exit this program with return-code CODE", QuitCommand},
    {".headers", ".headers on|off", "Turn display of headers on or off", HeadersCommand},
    {".help", ".help", "Show this message", HelpCommand},
    {".import", ".import ?--csv? ?--skip N? FILE TABLE", "Import data from FILE into TABLE",
     ImportCommand},
    {".indexes", ".indexes ?TABLE?", "Show names of indexes", IndexesCommand},
    {".integrity", ".integrity", "Check the database (PRAGMA integrity_check)", IntegrityCommand},
    {".key", ".key ?--file FILE? ?--raw?",
     "Key of the sealed databases opened next: typed, or FILE's first line", KeyCommand, true},
    {".mode", ".mode MODE ?TABLE?", "Set output mode: box column csv insert json line list tabs",
     ModeCommand},
    {".nullvalue", ".nullvalue STRING", "Use STRING in place of NULL values", NullvalueCommand},
    {".once", ".once FILE", "Output for the next SQL command only to FILE", OutputCommand},
    {".open", ".open ?--new? ?--readonly? ?FILE?", "Close existing database and reopen FILE",
     OpenCommand},
    {".output", ".output ?FILE?", "Send output to FILE or stdout if FILE is omitted",
     OutputCommand},
    {".quit", ".quit", "Exit this program", QuitCommand},
    {".read", ".read FILE", "Read input from FILE", ReadCommand},
    {".rekey", ".rekey ?--file FILE? ?--raw?", "Rewrite the open sealed database under a new key",
     RekeyCommand, true},
    {".schema", ".schema ?PATTERN?", "Show the CREATE statements matching PATTERN", SchemaCommand},
    {".separator", ".separator COL ?ROW?", "Change the column and row separators",
     SeparatorCommand},
    {".show", ".show", "Show the current values for various settings", ShowCommand},
    {".tables", ".tables ?PATTERN?", "List names of tables matching LIKE pattern PATTERN",
     TablesCommand},
    {".timer", ".timer on|off", "Turn SQL timer on or off", TimerCommand},
    {".vfs", ".vfs ?NAME?", "List the VFSes, or choose NAME for the next .open", VfsCommand},
    {".indices", ".indices ?TABLE?", "", IndexesCommand},  // SQLite's other spelling
    {".header", "", "", HeadersCommand},
}};

bool HelpCommand(Shell& shell, const Args& /*args*/) {
  std::string text;
  for (const Command& c : kCommands) {
    if (c.help.empty()) continue;
    // The usage column is 37 wide, the length of the .import usage, the longest one listed; the
    // extra blank keeps even that one apart from its help text.
    text += std::string(c.usage) + std::string(37 - std::min<size_t>(37, c.usage.size()), ' ') +
            " " + std::string(c.help) + "\n";
  }
  shell.Print(text);
  return true;
}

// An exact name wins over prefixes, so `.header` is found although `.headers` also starts with it.
// Otherwise a prefix is enough if its matches all run the same function: `.ind` fits .indexes and
// .indices and is accepted, `.e` fits .echo and .exit and is not.
const Command* Find(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  const Command* found = nullptr;
  for (const Command& c : kCommands) {
    if (name.size() > 1 && c.name.starts_with(name)) {
      if (found != nullptr && found->run != c.run) return nullptr;  // ambiguous
      // The last match is the one returned, so `.ind` yields the .indices entry. Entries that
      // share a prefix and a function should therefore agree on no_history too.
      found = &c;
    }
  }
  return found;
}

}  // namespace

std::string ResolveEscapes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    c = text[++i];
    // The two strings are parallel: the character at position k of kNames stands for the one at
    // position k of kChars, so they must be extended together.
    constexpr std::string_view kNames = "ntrabfv\"'\\";
    constexpr std::string_view kChars = "\n\t\r\a\b\f\v\"'\\";
    if (const size_t k = kNames.find(c); k != std::string_view::npos) {
      out += kChars[k];
    } else if (c >= '0' && c <= '7') {
      int v = c - '0';
      // At most two more octal digits are taken after the first. \101 goes 1, 8, 65 and gives 'A';
      // in \1012 the 2 is left as ordinary text.
      for (int n = 0; n < 2 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7'; ++n)
        v = v * 8 + (text[++i] - '0');
      out += static_cast<char>(v);
    } else {
      // An unknown escape keeps its backslash, so \q stays \q.
      out += '\\';
      out += c;
    }
  }
  return out;
}

std::vector<std::string> SplitArguments(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i == line.size()) break;
    // A quote counts only at the start of a word: a'b c' splits into a'b and c'. An empty pair of
    // quotes still yields an argument, which the commands' size checks count.
    const char q = line[i];
    if (q == '\'' || q == '"') {
      size_t j = ++i;
      while (j < line.size() && line[j] != q) {
        // Stepping over the escaped character keeps \" from ending the word. In single quotes a
        // backslash is plain text.
        if (q == '"' && line[j] == '\\' && j + 1 < line.size()) ++j;
        ++j;
      }
      const std::string_view word = line.substr(i, j - i);
      args.push_back(q == '"' ? ResolveEscapes(word) : std::string(word));
      // Without a closing quote the word runs to the end of the line and i ends up one past it,
      // which the outer loop's test still handles.
      i = j + 1;
    } else {
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      args.emplace_back(line.substr(i, j - i));
      i = j;
    }
  }
  return args;
}

bool KeepOutOfHistory(std::string_view line) {
  const Args args = SplitArguments(line);
  // The lookup is the one RunDotCommand uses, so an abbreviation such as `.rek` is kept out just
  // like .rekey. For SQL text Find returns null, as the names in the table all start with a dot.
  const Command* c = args.empty() ? nullptr : Find(args[0]);
  return c != nullptr && c->no_history;
}

bool RunDotCommand(Shell& shell, std::string_view line) {
  Args args = SplitArguments(line);
  if (args.empty()) return true;
  const Command* c = Find(args[0]);
  if (c == nullptr) {
    shell.PrintError(
        Format("Error: unknown command or invalid arguments:  \"{}\". Enter \".help\" for help",
               args[0].substr(1)));
    return false;
  }
  // Commands see the full name instead of what was typed. For `.ex 3`, QuitCommand compares
  // args[0] with ".exit" and would otherwise ignore the 3; SetFlag's usage line prints the name
  // from here as well.
  args[0] = std::string(c->name);
  return c->run(shell, args);
}

}  // namespace orvak::shell

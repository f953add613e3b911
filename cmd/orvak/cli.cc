// Options and the order of a run, as in SQLite's shell: the options set up
// the shell, FILENAME is opened (an in-memory database without one), -init
// and each -cmd run, and then either the SQL arguments run one by one (the
// first error ends the run, with the error's code as the exit status), or
// standard input is read: as a script when it is not a terminal, else as an
// interactive session with line editing and history. A key for sealed
// databases comes from -keyfile (never from an argument itself).
#include "cli.h"

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "line_reader.h"
#include "orvak/orvakvfs/orvakvfs.h"
#include "orvak/vfs/vfs.h"
#include "sealed_key.h"
#include "secret_input.h"
#include "shell.h"
#include "text_format.h"

namespace orvak::shell {
namespace {

constexpr std::string_view kUsage =
    "Usage: orvak [OPTIONS] FILENAME [SQL]\n"
    "FILENAME is the name of an SQLite database. A new database is created\n"
    "if the file does not previously exist.\n"
    "OPTIONS include:\n"
    "   -bail                stop after hitting an error\n"
    "   -batch               force batch I/O\n"
    "   -box                 set output mode to 'box'\n"
    "   -cmd COMMAND         run \"COMMAND\" before reading stdin\n"
    "   -column              set output mode to 'column'\n"
    "   -csv                 set output mode to 'csv'\n"
    "   -echo                print inputs before execution\n"
    "   -init FILENAME       read/process named file\n"
    "   -[no]header          turn headers on or off\n"
    "   -help                show this message\n"
    "   -interactive         force interactive I/O\n"
    "   -json                set output mode to 'json'\n"
    "   -keyfile FILE        the key of sealed databases is FILE's first line\n"
    "   -line                set output mode to 'line'\n"
    "   -list                set output mode to 'list'\n"
    "   -nullvalue TEXT      set text string for NULL values. Default ''\n"
    "   -rawkey              the key is 32 bytes in hex, not a passphrase\n"
    "   -separator SEP       set output column separator. Default: '|'\n"
    "   -tabs                set output mode to 'tabs'\n"
    "   -version             show SQLite version\n"
    "   -vfs NAME            use NAME as the default VFS\n";

struct Options {
  Settings settings;
  std::string filename;
  std::vector<std::string> sql;
  std::vector<std::string> cmds;
  std::string init;
  std::string vfs;
  std::string keyfile;
  bool rawkey = false;
  bool batch = false;
  bool interactive = false;
  bool version = false;
  bool help = false;
};

// Parses argv into options; an error text when an option is unknown or
// lacks its argument.
std::expected<Options, std::string> Parse(int argc, char** argv) {
  Options o;
  bool have_file = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') {
      if (!have_file) {
        o.filename = arg;
        have_file = true;
      } else {
        o.sql.push_back(arg);
      }
      continue;
    }
    if (arg.starts_with("--")) arg.erase(0, 1);
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= argc) return std::unexpected("missing argument to " + arg);
      return std::string(argv[++i]);
    };
    Settings& st = o.settings;
    std::expected<std::string, std::string> v;
    if (arg == "-bail") {
      st.bail = true;
    } else if (arg == "-echo") {
      st.echo = true;
    } else if (arg == "-header") {
      st.headers = true;
    } else if (arg == "-noheader") {
      st.headers = false;
    } else if (auto mode = ModeByName(arg.substr(1)); mode && *mode != Mode::kInsert) {
      // Unlike .mode, the options leave the row separator and the headers
      // alone.
      st.mode = *mode;
      if (*mode == Mode::kCsv) st.col_sep = ",";
      if (*mode == Mode::kTabs) st.col_sep = "\t";
      if (*mode == Mode::kList) st.col_sep = "|";
    } else if (arg == "-batch") {
      o.batch = true;
    } else if (arg == "-interactive") {
      o.interactive = true;
    } else if (arg == "-version") {
      o.version = true;
    } else if (arg == "-help") {
      o.help = true;
    } else if (arg == "-rawkey") {
      o.rawkey = true;
    } else if (arg == "-separator" || arg == "-nullvalue" || arg == "-cmd" || arg == "-init" ||
               arg == "-vfs" || arg == "-keyfile") {
      if (!(v = value())) return std::unexpected(v.error());
      if (arg == "-separator") st.col_sep = *v;
      if (arg == "-nullvalue") st.null_value = *v;
      if (arg == "-cmd") o.cmds.push_back(*v);
      if (arg == "-init") o.init = *v;
      if (arg == "-vfs") o.vfs = *v;
      if (arg == "-keyfile") o.keyfile = *v;
    } else {
      return std::unexpected("unknown option: " + std::string(argv[i]));
    }
  }
  return o;
}

std::string HistoryFile() {
  if (const char* h = std::getenv("ORVAK_HISTORY")) return h;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::string(home) + "/.orvak_history";
  return "";
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
  auto parsed = Parse(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "orvak: Error: %s\nUse -help for a list of options.\n",
                 parsed.error().c_str());
    return 1;
  }
  Options& o = *parsed;
  if (o.help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }

  // A block VFS for scratch databases in memory, which also brings the
  // package's sealed instance "orvak"; .vfs lists them.
  orvakvfs::Register("mem", /*encrypt=*/false);

  InterruptWatcher watcher;
  Shell shell(stderr, watcher);
  shell.settings() = o.settings;
  // Sealed database files, with the shell's key.
  SealedKey::Register(shell.weak_key());
  const SecretKind kind = o.rawkey ? SecretKind::kRawKey : SecretKind::kPassphrase;
  shell.key().set_prompt_kind(kind);
  if (!o.keyfile.empty()) {
    auto secret = ReadSecretFromFile(o.keyfile, kind);
    if (!secret) {
      std::fprintf(stderr, "orvak: Error: %s\n", secret.error().message.c_str());
      return 1;
    }
    shell.key().Set(*secret);
  }
  if (o.version) {
    (void)shell.Open(":memory:");
    auto v = shell.Query("SELECT sqlite_version() || ' ' || sqlite_source_id()");
    if (v && !v->empty()) std::printf("%s\n", (*v)[0][0].c_str());
    return 0;
  }
  if (!o.vfs.empty()) {
    if (vfs::Find(o.vfs) == nullptr) {
      std::fprintf(stderr, "orvak: Error: no such VFS: \"%s\"\n", o.vfs.c_str());
      return 1;
    }
    shell.vfs() = o.vfs == "os" ? "" : o.vfs;
  }
  if (Error err = shell.Open(o.filename)) {
    std::fprintf(stderr, "Error: unable to open database \"%s\": %s\n", o.filename.c_str(),
                 Shell::Message(err).c_str());
    return 1;
  }
  if (!o.init.empty()) {
    if (!shell.RunText(".read " + o.init, Source::kScript) && shell.settings().bail) return 1;
  }
  for (const std::string& cmd : o.cmds) {
    if (!shell.RunText(cmd, Source::kArgument) && shell.settings().bail) return 1;
    if (shell.quit_requested()) return shell.exit_code();
  }
  if (!o.sql.empty()) {
    for (const std::string& sql : o.sql) {
      if (!shell.RunText(sql, Source::kArgument)) {
        return shell.argument_code() != 0 ? shell.argument_code() : 1;
      }
      if (shell.quit_requested()) return shell.exit_code();
    }
    return 0;  // errors of -init and -cmd do not count here, as in SQLite's shell
  }
  const bool terminal = o.interactive || (!o.batch && isatty(STDIN_FILENO));
  if (terminal) {
    auto v = shell.Query("SELECT sqlite_version()");
    std::printf("orvak shell, SQLite version %s\nEnter \".help\" for usage hints.\n",
                v && !v->empty() ? (*v)[0][0].c_str() : "?");
    if (o.filename.empty()) {
      std::printf(
          "Connected to a transient in-memory database.\n"
          "Use \".open FILENAME\" to reopen on a persistent database.\n");
    }
    std::fflush(stdout);
    std::setlocale(LC_CTYPE, "");  // libedit reads and shows UTF-8 by the locale
    auto reader = TerminalLineReader(stdin, stdout, HistoryFile(), watcher.notify_fd());
    shell.RunLines(*reader, Source::kTerminal);
    if (!shell.quit_requested()) std::fputs("\n", stdout);  // after the ^D
  } else {
    auto reader = FileLineReader(stdin);
    shell.RunLines(*reader, Source::kScript);
  }
  return shell.exit_code();
}

}  // namespace orvak::shell

// The shell corpus (tests/shell_corpus/*.case): every case runs through the
// orvak shell and through SQLite's own shell built natively from the same
// sources (sqlite3_shell_native), each in a fresh directory of its own, and
// their standard output, standard error and exit status must be the same.
// The only differences allowed are orvak's own additions, listed in
// kOrvakAdditions below, and the cases of kExpectedToDiffer, which must
// still differ (a case that comes to agree is taken off that list).
//
// A case file holds sections, each opened by a line beginning "@@ ":
//   @@ run              a further run of the shell, in the same directory
//                       after the one before (the first needs no line)
//   @@ args WORD...     the run's command line ("..." or '...' hold spaces)
//   @@ arg TEXT         one more argument, with C escapes
//   @@ setup FILE       SQL that the native shell runs on FILE first, the
//                       same for both, to make a database fixture
//   @@ file NAME        the lines that follow make the file NAME
//   @@ filex NAME       the same, with C escapes (\n \r \t \0 \xHH \\) and
//                       no line ends of its own, for exact bytes
//   @@ exec NAME        as file, executable (bin/ is first on PATH)
//   @@ stdin, @@ stdinx the run's standard input, as file and filex
//   @@ mask REGEX       matches become "#" in both outputs: values that
//                       differ from run to run (timings, random names)
//   @@ drop REGEX       matches are taken out of both outputs: lines that
//                       only an engine's internals decide (memory traces)
// Lines before the first section are comments. Both outputs have the
// case's directory written as $DIR and the program's path as $PROG; with
// several runs, each run's outputs follow a line "@@ run N" and its exit
// status one "@@ status S".
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "util/files.h"
#include "util/program.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::Ran;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;

// What orvak's shell may print where SQLite's prints something else, by
// case ("*": every case) and stream ("out" or "err"): orvak's own commands
// and texts, and the names of its VFSes. Each orvak text is replaced by
// SQLite's (nothing, for a pure addition) in orvak's output before the
// comparison.
struct Addition {
  const char* case_name;
  const char* stream;
  const char* orvak_text;
  const char* sqlite_text;
};
const std::vector<Addition> kOrvakAdditions = {
    // orvak's prompt.
    {"options_batch_interactive", "out", "orvak> ", "sqlite> "},
    {"outputmodesescapeandsetrowsapart__interactive_on_a_pipe_greets_and_reads_lines_as", "out",
     "orvak> ", "sqlite> "},
    // .show ends with orvak's VFS and whether a key is set.
    {"*", "out", "         vfs: os\n         key: not set\n", ""},
    // .help and -help name orvak's commands and options.
    {"help", "out",
     ".checksums ?on|off?      Page checksums (8 reserved bytes per page) on or off\n", ""},
    {"help", "out", "   Either rebuilds the database file, keeping all it holds\n", ""},
    {"help", "out", ".integrity               Check the database (PRAGMA integrity_check)\n", ""},
    {"help", "out", ".key ?--file FILE? ?--raw?  Key of the sealed databases opened next\n", ""},
    {"help", "out", "   Typed without echo, or the first line of FILE; never an argument\n", ""},
    {"help", "out",
     ".rekey ?--file FILE? ?--raw?  Rewrite the open sealed database under a new key\n", ""},
    {"help", "out",
     ".vfs ?NAME?              List orvak's VFSes, or choose NAME for the next .open\n", ""},
    {"options_version_help", "err",
     "   -keyfile FILE        the key of sealed databases is FILE's first line\n", ""},
    {"options_version_help", "err",
     "   -rawkey              the key is 32 bytes in hex, not a passphrase\n", ""},
};

// Cases on which orvak's shell still differs from SQLite's, for want of
// parts of SQLite's C API that orvak's does not serve yet. Each must still
// differ: one that agrees is taken off the list.
const std::set<std::string> kExpectedToDiffer = {
    // The page cache's header size (SQLITE_CONFIG_PCACHE_HDRSZ) is the
    // engine's, of 32-bit pointers: 168 bytes where a 64-bit native build
    // has 272.
    "options_memory_tuning",
    // .vfsinfo, .vfsname and .vfslist show orvak's VFSes ("os": its record
    // size and longest path), not SQLite's unix VFSes.
    "vfs",
};

struct Run {
  std::vector<std::string> args;
  std::string input;
};

struct Case {
  std::string name;
  std::vector<Run> runs = {Run{}};
  std::vector<std::pair<std::string, std::string>> setups;  // file, SQL
  std::vector<std::pair<std::string, std::string>> files;   // name, bytes
  std::set<std::string> executables;
  std::vector<std::pair<std::string, std::string>> masks;  // pattern, replacement
};

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'x':
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i == s.size()) break;
    std::string word;
    while (i < s.size() && s[i] != ' ') {
      if (s[i] == '"' || s[i] == '\'') {
        const char q = s[i++];
        while (i < s.size() && s[i] != q) word += s[i++];
        ++i;
      } else {
        word += s[i++];
      }
    }
    words.push_back(word);
  }
  return words;
}

Case Parse(const std::string& name, const std::string& text) {
  Case c;
  c.name = name;
  std::string* body = nullptr;
  bool escaped = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.starts_with("@@ ")) {
      const std::vector<std::string> w = Words(line.substr(3));
      const std::string& kind = w.at(0);
      body = nullptr;
      escaped = kind == "filex" || kind == "stdinx";
      if (kind == "run") {
        c.runs.emplace_back();
      } else if (kind == "args") {
        c.runs.back().args.assign(w.begin() + 1, w.end());
      } else if (kind == "arg") {
        c.runs.back().args.push_back(Unescape(line.substr(7)));
      } else if (kind == "setup") {
        body = &c.setups.emplace_back(w.at(1), "").second;
      } else if (kind == "file" || kind == "filex" || kind == "exec") {
        body = &c.files.emplace_back(w.at(1), "").second;
        if (kind == "exec") c.executables.insert(w.at(1));
      } else if (kind == "stdin" || kind == "stdinx") {
        body = &c.runs.back().input;
      } else if (kind == "mask" || kind == "drop") {
        c.masks.emplace_back(line.substr(kind.size() + 4), kind == "mask" ? "#" : "");
      } else {
        ADD_FAILURE() << name << ": unknown section " << kind;
      }
      continue;
    }
    if (body == nullptr) continue;
    if (escaped) {
      *body += Unescape(line);
    } else {
      *body += line;
      *body += '\n';
    }
  }
  return c;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Runs the case with program in a directory of its own; its outputs with the
// directory and the program written as $DIR and $PROG, and the masks applied.
Ran RunCase(const Case& c, const std::string& program) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("bin"));
  for (const auto& [name, bytes] : c.files) {
    std::filesystem::create_directories(std::filesystem::path(dir.File(name)).parent_path());
    WriteFile(dir.File(name), bytes);
    if (c.executables.contains(name)) chmod(dir.File(name).c_str(), 0755);
  }
  for (const auto& [file, sql] : c.setups) {
    const Ran made = RunProgram(ORVAK_SHELL_NATIVE, {"-batch", file}, sql, dir);
    EXPECT_EQ(made.status, 0) << c.name << ": setup of " << file << ": " << made.err;
  }
  Ran all;
  for (size_t i = 0; i < c.runs.size(); ++i) {
    Ran r = RunProgram(program, c.runs[i].args, c.runs[i].input, dir);
    for (std::string* s : {&r.out, &r.err}) {
      ReplaceAll(*s, dir.path(), "$DIR");
      ReplaceAll(*s, program, "$PROG");
      for (const auto& [pattern, to] : c.masks)
        *s = std::regex_replace(*s, std::regex(pattern), to);
    }
    if (c.runs.size() == 1) return r;
    const std::string head = "@@ run " + std::to_string(i + 1) + "\n";
    all.out += head + r.out + "@@ status " + std::to_string(r.status) + "\n";
    all.err += head + r.err;
    all.status = r.status;
  }
  return all;
}

std::string WithoutAdditions(const std::string& case_name, const char* stream, std::string s) {
  for (const Addition& a : kOrvakAdditions) {
    if ((case_name != a.case_name && std::string_view(a.case_name) != "*") ||
        std::string_view(stream) != a.stream) {
      continue;
    }
    ReplaceAll(s, a.orvak_text, a.sqlite_text);
  }
  return s;
}

// Where two outputs part: the first line that differs and a few after it,
// from each, short enough to read.
std::string Divergence(const std::string& orvak, const std::string& sqlite) {
  size_t at = 0, line = 1;
  while (at < orvak.size() && at < sqlite.size() && orvak[at] == sqlite[at]) {
    if (orvak[at++] == '\n') ++line;
  }
  const size_t from = at == 0 ? 0 : orvak.rfind('\n', at - 1) + 1;
  auto excerpt = [&](const std::string& s) {
    std::string e = s.substr(std::min(from, s.size()), 400);
    return ::testing::PrintToString(e) + (s.size() > from + 400 ? "..." : "");
  };
  return "from line " + std::to_string(line) + "\n  orvak:  " + excerpt(orvak) +
         "\n  sqlite: " + excerpt(sqlite);
}

std::vector<std::string> CaseNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(ORVAK_SHELL_CORPUS)) {
    if (entry.path().extension() == ".case") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ShellCorpus : public ::testing::TestWithParam<std::string> {
 protected:
  // Helpers on PATH first, as the case writes them into bin/, and the
  // start-up file in xdg/sqlite3/sqliterc: relative, so that each run finds
  // those of its own directory. (The shell looks for its home directory in
  // the password file, not in HOME.)
  static void SetUpTestSuite() {
    const char* path = getenv("PATH");
    setenv("PATH", (std::string("bin:") + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    setenv("XDG_CONFIG_HOME", "xdg", 1);
    unsetenv("SQLITE_HISTORY");
    unsetenv("VISUAL");
  }
};

TEST_P(ShellCorpus, SameAsSqlitesShell) {
  const std::string& name = GetParam();
  const Case c = Parse(name, ReadFile(std::string(ORVAK_SHELL_CORPUS) + "/" + name + ".case"));
  const Ran sqlite = RunCase(c, ORVAK_SHELL_NATIVE);
  const Ran orvak = RunCase(c, ORVAK_SHELL);
  // ORVAK_SHELL_CORPUS_OUT=DIR keeps both outputs there, to read.
  if (const char* keep = getenv("ORVAK_SHELL_CORPUS_OUT")) {
    for (const auto& [who, r] : {std::pair{"orvak", &orvak}, std::pair{"sqlite", &sqlite}}) {
      const std::string base = std::string(keep) + "/" + name + "." + who;
      WriteFile(base + ".out", r->out);
      WriteFile(base + ".err", r->err + "@@ status " + std::to_string(r->status) + "\n");
    }
  }
  const std::string out = WithoutAdditions(name, "out", orvak.out);
  const std::string err = WithoutAdditions(name, "err", orvak.err);
  const bool same = out == sqlite.out && err == sqlite.err && orvak.status == sqlite.status;
  if (kExpectedToDiffer.contains(name)) {
    EXPECT_FALSE(same) << name << " now agrees with SQLite's shell: take it off kExpectedToDiffer";
    return;
  }
  if (out != sqlite.out) ADD_FAILURE() << "standard output " << Divergence(out, sqlite.out);
  if (err != sqlite.err) ADD_FAILURE() << "standard error " << Divergence(err, sqlite.err);
  EXPECT_EQ(orvak.status, sqlite.status) << "exit status";
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellCorpus, ::testing::ValuesIn(CaseNames()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           std::string n = param.param;
                           std::replace_if(
                               n.begin(), n.end(), [](char ch) { return !isalnum(ch); }, '_');
                           return n;
                         });

}  // namespace
}  // namespace orvak

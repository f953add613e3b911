// The shell's settings: the output mode and everything else .show reports.
#ifndef ORVAK_CMD_ORVAK_SETTINGS_H_
#define ORVAK_CMD_ORVAK_SETTINGS_H_

#include <optional>
#include <string>
#include <string_view>

namespace orvak::shell {

// The output modes, with SQLite's shell's names.
enum class Mode { kList, kCsv, kTabs, kLine, kColumn, kBox, kJson, kInsert };

std::string_view ModeName(Mode mode);
std::optional<Mode> ModeByName(std::string_view name);

struct Settings {
  Mode mode = Mode::kList;
  bool headers = false;
  std::string col_sep = "|";
  std::string row_sep = "\n";
  std::string null_value;
  std::string insert_table = "table";  // the table that insert mode names
  bool echo = false;
  bool bail = false;
  bool timer = false;
  bool changes = false;

  // Switches to mode as ".mode" does: csv and tabs bring their separators,
  // list brings the default ones, and column turns headers on (box always shows them).
  void SetMode(Mode m);
};

}  // namespace orvak::shell

#endif  // ORVAK_CMD_ORVAK_SETTINGS_H_

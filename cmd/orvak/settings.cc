/*
 * One table serves both directions of the mode-name lookup, and SetMode layers a mode's separators
 * and headers onto whatever settings are already there.
 */
#include "settings.h"

#include <array>
#include <utility>

namespace orvak::shell {
namespace {

// Keep the size equal to the entries: a spare slot would pair kList with an empty name, which
// ModeByName("") would then match.
constexpr std::array<std::pair<Mode, std::string_view>, 8> kModeNames = {{
    {Mode::kList, "list"},
    {Mode::kCsv, "csv"},
    {Mode::kTabs, "tabs"},
    {Mode::kLine, "line"},
    {Mode::kColumn, "column"},
    {Mode::kBox, "box"},
    {Mode::kJson, "json"},
    {Mode::kInsert, "insert"},
}};

}  // namespace

std::string_view ModeName(Mode mode) {
  for (const auto& [m, name] : kModeNames) {
    if (m == mode) return name;
  }
  return "list";  // never: every mode has its name above
}

// The match is exact and case-sensitive, so "CSV" gives nullopt.
std::optional<Mode> ModeByName(std::string_view name) {
  for (const auto& [m, n] : kModeNames) {
    if (n == name) return m;
  }
  return std::nullopt;
}

void Settings::SetMode(Mode m) {
  mode = m;
  switch (m) {
    case Mode::kList:
      col_sep = "|";
      row_sep = "\n";
      break;
    case Mode::kCsv:
      col_sep = ",";
      row_sep = "\r\n";
      break;
    case Mode::kTabs:
      col_sep = "\t";
      break;
    // No case clears headers, so they stay on after switching from column to another mode.
    case Mode::kColumn:
      headers = true;
      break;
    case Mode::kBox:
    case Mode::kLine:
    case Mode::kJson:
    case Mode::kInsert:
      break;
  }
}

}  // namespace orvak::shell

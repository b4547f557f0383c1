#include "receiver/consoleport/terminal_lines.hpp"

#include <memory>

#include "receiver/consoleport/game_folders.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::string text(const fs::path& path) {
  const std::u8string t = path.u8string();
  return std::string(t.begin(), t.end());
}

}  // namespace

std::vector<std::string> sync_start_lines(const std::vector<fs::path>& roots, bool switched_off,
                                          const std::vector<fs::path>& found, bool chat_available) {
  std::vector<std::string> lines;
  if (switched_off) {
    lines.emplace_back("ConsolePort sync off (--no-consoleport-sync).");
  } else if (roots.empty()) {
    lines.emplace_back(
        "ConsolePort: no game folder set; start with --wow-dir FOLDER to follow your bindings.");
    for (const fs::path& game : found)
      lines.push_back("ConsolePort: World of Warcraft found in " + text(game) + " (--wow-dir \"" +
                      text(game) + "\")");
  } else {
    const FolderSurvey survey = survey_folders(roots);
    for (const FolderReport& folder : survey.folders)
      lines.push_back("ConsolePort: " +
                      (folder.characters ? "following " + describe(folder) : describe(folder)));
    if (survey.budget_spent) lines.push_back(std::string("ConsolePort: ") + kWalkBudgetSpent);
  }
  lines.emplace_back(chat_available
                         ? "Chat: the phone's messages are typed into the WoW window in front."
                         : "Chat: unavailable in this run, the phone's messages are refused (a dry run "
                           "types nothing; on Linux chat needs X11 or XWayland, DISPLAY and xdotool).");
  return lines;
}

std::function<void(const json::Value&)> print_sync_lines(const std::vector<fs::path>& roots,
                                                         bool switched_off, bool chat_available,
                                                         std::string initial, std::ostream& out) {
  const std::vector<fs::path> found =
      roots.empty() && !switched_off ? usual_game_places() : std::vector<fs::path>{};
  for (const std::string& line : sync_start_lines(roots, switched_off, found, chat_available))
    out << line << "\n";
  out << std::flush;
  auto last = std::make_shared<std::string>(std::move(initial));
  return [last, &out](const json::Value& record) {
    const json::Value* sync = record.find("sync");
    if (!sync || !sync->is_string() || sync->as_string() == *last) return;
    *last = sync->as_string();
    out << *last << "\n" << std::flush;
  };
}

}  // namespace corvane

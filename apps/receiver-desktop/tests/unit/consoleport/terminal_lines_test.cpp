// The headless receiver's lines about the ConsolePort sync and chat.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/consoleport/terminal_lines.hpp"
#include "support/scratch_files.hpp"
#include "support/wow_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json::Object;
using json::Value;

TEST(TerminalLines, AtStart) {
  testing::ScratchDir tmp("corvane-terminal-lines");
  const fs::path game = fs::canonical(tmp.path()) / "World of Warcraft";
  wow_fixture::write_character(game / "_retail_", "A", "Realm", "Hero",
                               wow_fixture::snapshot("Hero", "g-1", 0));
  const fs::path empty = fs::canonical(tmp.path()) / "empty";
  fs::create_directories(empty);
  const std::string no_chat =
      "Chat: unavailable in this run, the phone's messages are refused (a dry run types nothing; on Linux "
      "chat needs X11 or XWayland, DISPLAY and xdotool).";
  const std::string chat = "Chat: the phone's messages are typed into the WoW window in front.";
  struct Case {
    const char* name;
    std::vector<fs::path> roots;
    bool off;
    std::vector<fs::path> found;
    bool chat;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"two folders",
       {game, empty},
       false,
       {},
       true,
       {"ConsolePort: following " + game.string() + ": 1 character",
        "ConsolePort: No World of Warcraft character data found in " + empty.string() +
            ": choose the World of Warcraft folder (the one holding _retail_) or the Wine prefix it is in.",
        chat}},
      {"none set, the game found",
       {},
       false,
       {game},
       false,
       {"ConsolePort: no game folder set; start with --wow-dir FOLDER to follow your bindings.",
        "ConsolePort: World of Warcraft found in " + game.string() + " (--wow-dir \"" + game.string() + "\")",
        no_chat}},
      {"switched off", {game}, true, {}, false, {"ConsolePort sync off (--no-consoleport-sync).", no_chat}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sync_start_lines(c.roots, c.off, c.found, c.chat), c.lines);
  }
}

TEST(TerminalLines, EachChangeOfTheSyncTextIsOneLine) {
  std::ostringstream out;
  auto hook = print_sync_lines({}, true, false, "ConsolePort sync off", out);
  const std::string start = out.str();
  for (const char* sync :
       {"ConsolePort sync off", "ConsolePort: waiting for /reload", "ConsolePort: waiting for /reload",
        "ConsolePort: Hero synced after reload", "ConsolePort: Hero synced after reload",
        "ConsolePort: Reload WoW to save a fresh ConsolePort snapshot."}) {
    hook(Value(Object{{"connected", false}, {"sync", sync}}));
  }
  hook(Value(Object{{"connected", false}}));  // a record without the text changes nothing
  EXPECT_EQ(out.str().substr(start.size()),
            "ConsolePort: waiting for /reload\nConsolePort: Hero synced after reload\n"
            "ConsolePort: Reload WoW to save a fresh ConsolePort snapshot.\n");
}

}  // namespace
}  // namespace corvane

// What the headless receiver prints about the ConsolePort sync: at start, what each game folder
// holds (or, with none set, where the game was found) and whether the phone's chat reaches the
// game; afterwards one line whenever the sync's status text changes (synced after a reload with
// the character's name, a failure, sync switched off).
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "receiver/base/json.hpp"

namespace corvane {

// The lines at start. `roots` are the sync's folders (empty when it is off); `found`, the usual
// places where the game is, is offered only when no folder is set and sync is not switched off.
std::vector<std::string> sync_start_lines(const std::vector<std::filesystem::path>& roots, bool switched_off,
                                          const std::vector<std::filesystem::path>& found,
                                          bool chat_available);

// Prints the start lines to `out` and returns the status hook that prints each change of the
// record's `sync` text after `initial`. The hook runs on the loop: it does no file work.
std::function<void(const json::Value&)> print_sync_lines(const std::vector<std::filesystem::path>& roots,
                                                         bool switched_off, bool chat_available,
                                                         std::string initial, std::ostream& out);

}  // namespace corvane

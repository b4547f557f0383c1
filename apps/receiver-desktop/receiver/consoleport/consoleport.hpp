// The ConsolePort follower's pure parts: finding the bridge addon's saved variables under the game
// folders, reading the snapshot out of them, and turning a checked snapshot into the character's
// controller profile in the profile store.
//
// The game files are data only: a fixed header is recognised, one Lua string literal is found and
// its escapes are decoded. No Lua is evaluated, no link is followed out of the game folders and
// nothing is written under them.
//
// Failures (all ProfileError unless said otherwise; the sync shows each as "ConsolePort: " + it):
//   decode_saved      "ConsolePort snapshot file is too large.", "Invalid addon saved variables.",
//                     "No ConsolePort sync snapshot in this file.", "Invalid Lua string.",
//                     "Unterminated Lua escape.", "Invalid Lua decimal escape.",
//                     "Unsupported Lua escape.", "Unterminated Lua string."; invalid UTF-8 is a
//                     ValueError.
//   validate_snapshot "ConsolePort snapshot is too large.", "Reload WoW to save a fresh ConsolePort
//                     snapshot.", "Invalid controller profile."; JSON syntax is a ValueError.
//   make_profile      "Select a ConsolePort controller to enable automatic sync." and the profile
//                     checks.
//   commit_synced_profile
//                     the store's failures (busy, changed, size) and "Invalid controller profile."
//                     when the entry's revision would pass kMaxRevision or a 257th entry is needed.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "receiver/base/json.hpp"

namespace corvane {

class ProfileStore;

// Pad keys a snapshot may describe, with the profile output each stands for.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kKeyMap = {{
    {"PAD1", "a"},
    {"PAD2", "b"},
    {"PAD3", "x"},
    {"PAD4", "y"},
    {"PADLSHOULDER", "lb"},
    {"PADRSHOULDER", "rb"},
    {"PADLTRIGGER", "lt"},
    {"PADRTRIGGER", "rt"},
    {"PADBACK", "back"},
    {"PADFORWARD", "start"},
    {"PADLSTICK", "ls"},
    {"PADRSTICK", "rs"},
    {"PADDUP", "up"},
    {"PADDDOWN", "down"},
    {"PADDLEFT", "left"},
    {"PADDRIGHT", "right"},
    {"PADSYSTEM", "guide"},
}};

// For each profile modifier, the game setting naming the pad key that acts as it.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kModifierCvars = {{
    {"shift", "GamePadEmulateShift"},
    {"ctrl", "GamePadEmulateCtrl"},
    {"alt", "GamePadEmulateAlt"},
}};

// Binding commands with a fixed icon, used when no spell or item icon is found.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kUtilityIcons = {{
    {"JUMP", "cp_jump"},
    {"INTERACTTARGET", "cp_interact"},
    {"TARGETNEARESTENEMY", "cp_target"},
    {"TARGETPREVIOUSENEMY", "cp_target"},
    {"TARGETSCANENEMY", "cp_target"},
    {"TARGETNEARESTFRIEND", "cp_interact"},
    {"TARGETPREVIOUSFRIEND", "cp_interact"},
    {"OPENALLBAGS", "cp_bags"},
    {"TOGGLEWORLDMAP", "cp_map"},
    {"TOGGLEGAMEMENU", "cp_menu"},
    {"CLICK ConsolePortQuickMenu:LeftButton", "cp_menu"},
}};

// ConsolePort commands whose label the snapshot does not say well.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kUtilityLabels = {{
    {"CLICK ConsolePortQuickMenu:LeftButton", "Quick menu"},
    {"CLICK ConsolePortUtilityToggle:LeftButton", "Utility ring"},
}};

// The value for `key` in one of the tables above, or nullopt.
template <std::size_t N>
std::optional<std::string_view> table_lookup(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                                             std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return std::nullopt;
}

inline constexpr std::size_t kSavedFileLimit = 4194304;  // CorvaneBridge.lua, read and decoded
inline constexpr std::size_t kSnapshotLimit = 262144;    // the decoded syncText
inline constexpr std::size_t kWalkEntryBudget = 4096;    // directory entries per walk, all roots
inline constexpr std::size_t kKeptPerFolder = 512;       // subdirectories kept per listed folder
inline constexpr std::size_t kMaxSnapshotFiles = 512;
inline constexpr std::size_t kMaxRoots = 8;
inline constexpr double kSnapshotMaxAge = 300.0;  // seconds either way of the wall clock
inline constexpr const char* kBridgeFileName = "CorvaneBridge.lua";
inline constexpr const char* kStandardProfileId = "consoleport-standard";

inline constexpr const char* kSnapshotFileTooLarge = "ConsolePort snapshot file is too large.";
inline constexpr const char* kInvalidSavedVariables = "Invalid addon saved variables.";
inline constexpr const char* kNoSnapshot = "No ConsolePort sync snapshot in this file.";
inline constexpr const char* kInvalidLuaString = "Invalid Lua string.";
inline constexpr const char* kUnterminatedEscape = "Unterminated Lua escape.";
inline constexpr const char* kInvalidDecimalEscape = "Invalid Lua decimal escape.";
inline constexpr const char* kUnsupportedEscape = "Unsupported Lua escape.";
inline constexpr const char* kUnterminatedString = "Unterminated Lua string.";
inline constexpr const char* kSnapshotTooLarge = "ConsolePort snapshot is too large.";
inline constexpr const char* kStaleSnapshot = "Reload WoW to save a fresh ConsolePort snapshot.";
inline constexpr const char* kNotConsolePortBase = "Select a ConsolePort controller to enable automatic sync.";
inline constexpr const char* kSnapshotChanged = "Snapshot changed during sync. Reload WoW to retry.";

// The bridge addon's saved-variables files under the roots (the first eight), as absolute paths
// with links resolved, in the order found; at most 512. Never fails: what cannot be listed or
// tested is skipped.
std::vector<std::filesystem::path> snapshot_files(const std::vector<std::filesystem::path>& roots);

// The same walk, saying also whether its entry budget ran out (files past that point are missed).
struct SnapshotSearch {
  std::vector<std::filesystem::path> files;
  bool budget_spent = false;
};
SnapshotSearch find_snapshot_files(const std::vector<std::filesystem::path>& roots);

// The decoded bytes of the file's ["syncText"] string.
std::string decode_saved(std::string_view data);

// The checked snapshot object of decoded syncText bytes, its age judged against `now` (wall-clock
// seconds since the epoch).
json::Value validate_snapshot(std::string_view data, double now);
json::Value validate_snapshot(std::string_view data);  // at the current wall-clock time

// The longest beginning of `value` that fits in 80 UTF-16 code units, or "Unbound" when empty.
std::string short_label(std::string_view value);

// The icon lookup make_profile consults for spell and item layers: (kind, id) to an icon name.
using IconSource = std::function<std::optional<std::string>(std::string_view kind, const json::Value& id)>;

// The character's profile from a checked snapshot laid over the base profile `source`, which must
// have the ConsolePort theme.
json::Value make_profile(const json::Value& snapshot, const json::Value& source, const IconSource& lookup = {});

// Saves and activates the generated profile and writes the consolePortSync provenance record, in
// one store transaction, expecting the activation revision `expected`. Returns the active record.
json::Value commit_synced_profile(ProfileStore& store, const json::Value& profile,
                                  const json::Value& snapshot, const std::string& source_path,
                                  const json::Value& expected);

}  // namespace corvane

// Game folders and bridge-addon snapshots made by the tests, the benchmarks and the demo tools:
// a client folder WTF/Account/<account>/<realm>/<character>/SavedVariables/CorvaneBridge.lua and the
// Lua file the addon writes, with a snapshot that passes every check. Header-only, so the
// benchmarks can use it without the test libraries.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "receiver/base/json.hpp"
#include "receiver/profiles/profiles.hpp"

namespace corvane::wow_fixture {

namespace fs = std::filesystem;

// One layer object of a snapshot button.
inline json::Value layer(std::string_view modifier, std::string_view label, std::string_view command) {
  return json::Object{{"modifier", modifier}, {"label", label}, {"command", command}};
}

// A button whose base layer is (label, command) and whose seven modifier layers are unbound
// action-bar slots.
inline json::Value button(std::string_view key, std::string_view label, std::string_view command) {
  json::Array layers;
  int slot = 1;
  for (std::string_view modifier : kModifiers) {
    if (modifier.empty()) {
      layers.push_back(layer(modifier, label, command));
    } else {
      const std::string n = std::to_string(slot++);
      layers.push_back(layer(modifier, "Action " + n, "ACTIONBUTTON" + n));
    }
  }
  return json::Object{{"key", key}, {"layers", std::move(layers)}};
}

// A snapshot that passes validate_snapshot at `now`: two bound buttons (PAD1 jumps, PAD2 casts
// Fireball from action slot 2), Shift on the left trigger and Ctrl on the right.
inline json::Value snapshot(std::string_view name, std::string_view guid, double exported_at) {
  json::Value fireball = button("PAD2", "Fireball", "ACTIONBUTTON2");
  json::Object& base = fireball.as_object()["layers"].as_array()[0].as_object();
  base.set("kind", "spell");
  base.set("id", 133);
  return json::Object{
      {"bridgeVersion", 1},
      {"kind", "consoleport-sync"},
      {"exportedAt", exported_at},
      {"character", json::Object{{"name", name}, {"guid", guid}, {"realm", "Demo Realm"}}},
      {"modifiers", json::Object{{"GamePadEmulateShift", "PADLTRIGGER"},
                                 {"GamePadEmulateCtrl", "PADRTRIGGER"},
                                 {"GamePadEmulateAlt", "NONE"}}},
      {"consolePortVersion", "2.9.5"},
      {"actionPage", 1},
      {"consolePortLayout", json::Array{button("PAD1", "Jump", "JUMP"), std::move(fireball)}},
  };
}

// `text` as the body of a Lua double-quoted string, the way the game writes saved variables:
// quotes, backslashes and line breaks escaped, bytes outside printable ASCII as decimal escapes
// of three digits (so a digit that follows is never read as part of the escape).
inline std::string lua_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b >= 0x7F) {
      const std::string digits = std::to_string(b);
      out += '\\' + std::string(3 - digits.size(), '0') + digits;
    } else {
      out += c;
    }
  }
  return out;
}

// The saved-variables file of the bridge addon holding `sync_text` as its syncText.
inline std::string saved_variables_text(std::string_view sync_text) {
  return "\nCorvaneBridgeDB = {\n\t[\"profileKeys\"] = {\n\t\t[\"Hero - Demo Realm\"] = \"Default\",\n\t},\n"
         "\t[\"syncText\"] = \"" +
         lua_string(sync_text) + "\",\n}\n";
}

inline std::string saved_variables(const json::Value& snapshot) {
  return saved_variables_text(json::compact_utf8(snapshot));
}

// <client>/WTF/Account/<account>/<realm>/<character>/SavedVariables, created.
inline fs::path saved_variables_dir(const fs::path& client, std::string_view account, std::string_view realm,
                                    std::string_view character) {
  const fs::path dir = client / "WTF" / "Account" / account / realm / character / "SavedVariables";
  fs::create_directories(dir);
  return dir;
}

// Writes `bytes` to `path` in one go, replacing what was there.
inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A character's bridge file with `snapshot`; returns its path.
inline fs::path write_character(const fs::path& client, std::string_view account, std::string_view realm,
                                std::string_view character, const json::Value& snapshot) {
  const fs::path file = saved_variables_dir(client, account, realm, character) / "CorvaneBridge.lua";
  write_file(file, saved_variables(snapshot));
  return file;
}

}  // namespace corvane::wow_fixture

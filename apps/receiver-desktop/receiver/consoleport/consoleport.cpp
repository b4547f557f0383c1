// Reading the snapshot out of the saved variables, checking it, generating the character's
// profile and committing it. The walk over the game folders is in snapshot_files.cpp.
#include "receiver/consoleport/consoleport.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "receiver/base/ascii.hpp"
#include "receiver/base/clock.hpp"
#include "receiver/base/errors.hpp"
#include "receiver/base/utf8.hpp"
#include "receiver/consoleport/artwork.hpp"
#include "receiver/base/crypto.hpp"
#include "receiver/output/state.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "receiver/profiles/profiles.hpp"

namespace corvane {

using json::Value;

namespace {

// ---- Text helpers ----------------------------------------------------------------------------------

std::size_t skip_space(std::string_view s, std::size_t i) {
  // Moves by whole code points: next runs ahead and i follows only once the character proves to be
  // white space, so the result is the start of the first other character or the end of the text.
  while (i < s.size()) {
    std::size_t next = i;
    if (!utf8::is_white_space(utf8::next(s, next))) break;
    i = next;
  }
  return i;
}

// `s` continues at `i` with `token`; returns the position after it, or npos.
std::size_t expect_token(std::string_view s, std::size_t i, std::string_view token) {
  // substr cuts a token that would run past the end, so a short tail simply fails to match. It
  // throws when i itself lies past the end, which is why callers test for npos before they go on.
  return s.substr(i, token.size()) == token ? i + token.size() : std::string_view::npos;
}

bool control_free(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and all
    // non-ASCII UTF-8 text would count as control characters.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool string_member_within(const Value& value, std::size_t min_bytes, std::size_t max_bytes) {
  return value.is_string() && value.as_string().size() >= min_bytes && value.as_string().size() <= max_bytes;
}

// [A-Za-z0-9-]{1,128}
bool guid_text(const Value& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.as_string();
  return !s.empty() && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// (?:ACTIONBUTTON[0-9]+|MULTIACTIONBAR[0-9]+BUTTON[0-9]+), the whole command: a slot of an action
// bar, which the snapshot's label describes only when the layer also carries a spell or an item.
bool action_button_command(std::string_view s) {
  // The position after the run of digits that starts at i; it equals i when there are none, which
  // is how the tests below insist on at least one digit.
  auto digits = [&s](std::size_t i) {
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    return j;
  };
  if (s.starts_with("ACTIONBUTTON")) {
    const std::size_t end = digits(12);
    return end > 12 && end == s.size();
  }
  if (s.starts_with("MULTIACTIONBAR")) {
    // The prefix is 14 characters long. For MULTIACTIONBAR1BUTTON12, bar_end is 15, the second run
    // starts at 21 and ends at 23, the length of the command, so it matches; a trailing letter
    // would leave end short of the size.
    const std::size_t bar_end = digits(14);
    if (bar_end == 14 || s.substr(bar_end, 6) != "BUTTON") return false;
    const std::size_t end = digits(bar_end + 6);
    return end > bar_end + 6 && end == s.size();
  }
  return false;
}

std::optional<std::string_view> pad_output(std::string_view key) { return table_lookup(kKeyMap, key); }

bool is_modifier(std::string_view s) {
  return std::find(kModifiers.begin(), kModifiers.end(), s) != kModifiers.end();
}

// ---- Snapshot checks ---------------------------------------------------------------------------------

void check_layer(const Value& layer, std::unordered_set<std::string>& modifiers_seen) {
  require(layer.is_object());
  const Value& modifier = layer.member("modifier");
  // insert reports false for a modifier already seen in this button, so a repeated layer is
  // refused here.
  require(modifier.is_string() && is_modifier(modifier.as_string()) &&
          modifiers_seen.insert(modifier.as_string()).second);
  const Value& label = layer.member("label");
  // The limit counts bytes and is wider than what is shown; short_label cuts the text later. A '|'
  // is refused in a label but allowed in a command.
  require(string_member_within(label, 1, 512) && label.as_string().find('|') == std::string::npos);
  const Value& command = layer.member("command");
  require(string_member_within(command, 0, 512));
  require(control_free(label.as_string()) && control_free(command.as_string()));
  // kind is optional, but once present it needs a valid id: generated_layer dereferences the id
  // without looking again.
  if (const Value* kind = layer.find("kind")) {
    require(kind->is_string() && (kind->as_string() == "spell" || kind->as_string() == "item"));
    require(integer(layer.member("id"), 1, 2147483647));
  }
}

void check_button(const Value& button, std::unordered_set<std::string>& keys_seen) {
  require(button.is_object());
  const Value& key = button.member("key");
  require(key.is_string());
  require(pad_output(key.as_string()).has_value() && keys_seen.insert(key.as_string()).second);
  const Value& layers = button.member("layers");
  require(layers.is_array() && layers.as_array().size() == kModifiers.size());
  std::unordered_set<std::string> modifiers_seen;
  for (const Value& layer : layers.as_array()) check_layer(layer, modifiers_seen);
}

}  // namespace

// ---- Decoding the saved variables --------------------------------------------------------------------

std::string decode_saved(std::string_view data) {
  // The size is tested before the UTF-8 scan and the search, which bounds the work on a huge file.
  require(data.size() <= kSavedFileLimit, kSnapshotFileTooLarge);
  if (!utf8::valid(data)) throw ValueError("Addon saved variables are not valid UTF-8.");

  // Accepts white space, the variable name, "=" and "{", with white space allowed between them.
  // Each step runs only if the one before matched, since expect_token would throw on npos.
  std::size_t i = skip_space(data, 0);
  i = expect_token(data, i, "CorvaneBridgeDB");
  if (i != std::string_view::npos) i = expect_token(data, skip_space(data, i), "=");
  if (i != std::string_view::npos) i = expect_token(data, skip_space(data, i), "{");
  require(i != std::string_view::npos, kInvalidSavedVariables);

  // The first ["syncText"] that is assigned a double-quoted string.
  constexpr std::string_view kKey = "[\"syncText\"]";
  std::size_t start = std::string_view::npos;
  // A plain text search, so the depth of the key in the table does not matter. An occurrence with
  // another kind of value, such as ["syncText"] = nil, is passed over and the search goes on one
  // character later.
  for (std::size_t at = data.find(kKey, i); at != std::string_view::npos; at = data.find(kKey, at + 1)) {
    std::size_t j = expect_token(data, skip_space(data, at + kKey.size()), "=");
    if (j != std::string_view::npos) j = expect_token(data, skip_space(data, j), "\"");
    if (j != std::string_view::npos) {
      start = j;
      break;
    }
  }
  require(start != std::string_view::npos, kNoSnapshot);

  std::string out;
  // Each pass adds at most one byte to out, so the size test before the append keeps the result
  // within kSnapshotLimit.
  for (std::size_t p = start; p < data.size(); ++p) {
    const char c = data[p];
    // Tested before the size, so a string of exactly kSnapshotLimit bytes is still accepted.
    // Whatever follows the closing quote is not looked at.
    if (c == '"') return out;
    // A raw line break ends the decoding with an error; one written as an escape, \n or \r, is
    // fine.
    require(c != '\n' && c != '\r' && out.size() < kSnapshotLimit, kInvalidLuaString);
    if (c != '\\') {
      out += c;
      continue;
    }
    require(p + 1 < data.size(), kUnterminatedEscape);
    const char e = data[++p];
    if (e >= '0' && e <= '9') {
      int value = 0;
      std::size_t digits = 0;
      // Takes at most three digits: \0651 becomes the byte 65, "A", followed by an ordinary "1".
      while (digits < 3 && p < data.size() && data[p] >= '0' && data[p] <= '9') {
        value = value * 10 + (data[p] - '0');
        ++p;
        ++digits;
      }
      --p;  // the loop's ++p moves past the last digit
      // Three digits reach 999, but an escape stands for one byte, so \300 is refused. A character
      // of several bytes may come as several escapes: \195\169 gives the two UTF-8 bytes of "é".
      require(value <= 255, kInvalidDecimalEscape);
      out += static_cast<char>(value);
      continue;
    }
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      default: throw ProfileError(kUnsupportedEscape);
    }
  }
  // Reached when the data ends before a closing quote.
  throw ProfileError(kUnterminatedString);
}

// ---- Checking the snapshot ----------------------------------------------------------------------------

json::Value validate_snapshot(std::string_view data) { return validate_snapshot(data, wall()); }

json::Value validate_snapshot(std::string_view data, double now) {
  require(data.size() <= kSnapshotLimit, kSnapshotTooLarge);
  Value snapshot = json::load_json(data);
  require(snapshot.is_object());
  require(integer(snapshot.member("bridgeVersion"), 1, 1));
  const Value& kind = snapshot.member("kind");
  require(kind.is_string() && kind.as_string() == "consoleport-sync");
  const Value& exported = snapshot.member("exportedAt");
  require(finite(exported, 1, static_cast<double>(kMaxRevision)));
  require(std::fabs(now - exported.as_double()) <= kSnapshotMaxAge, kStaleSnapshot);

  const Value& character = snapshot.member("character");
  require(character.is_object());
  const Value& name = character.member("name");
  require(short_text(name) && control_free(name.as_string()));
  require(guid_text(character.member("guid")));

  const Value& modifiers = snapshot.member("modifiers");
  require(modifiers.is_object());
  for (const auto& [modifier, cvar] : kModifierCvars) {
    const Value& setting = modifiers.member(cvar);
    require(setting.is_string() &&
            (ascii_iequals(setting.as_string(), "NONE") || pad_output(setting.as_string()).has_value()));
  }

  const Value& layout = snapshot.member("consolePortLayout");
  require(layout.is_array() && !layout.as_array().empty() && layout.as_array().size() <= kKeyMap.size());
  std::unordered_set<std::string> keys_seen;
  for (const Value& button : layout.as_array()) check_button(button, keys_seen);
  return snapshot;
}

// ---- Generating the profile --------------------------------------------------------------------------

std::string short_label(std::string_view value) {
  std::size_t units = 0, i = 0;
  while (i < value.size()) {
    std::size_t next = i;
    // A code point above U+FFFF takes two UTF-16 units. After 79 units an emoji would make 81, so
    // the cut falls before it and no character is split.
    const std::size_t cost = utf8::next(value, next) > 0xFFFF ? 2 : 1;
    if (units + cost > 80) break;
    units += cost;
    i = next;
  }
  return i == 0 ? std::string("Unbound") : std::string(value.substr(0, i));
}

namespace {

// One layer of a bound control: {label, icon?}.
Value generated_layer(const Value& layer, const IconSource& lookup) {
  const std::string& command = layer.find("command")->as_string();
  const Value* kind = layer.find("kind");
  std::string label;
  if (!kind && action_button_command(command)) {
    label = "Unbound";
  } else if (auto fixed = table_lookup(kUtilityLabels, command)) {
    label = *fixed;
  } else {
    label = layer.find("label")->as_string();
  }
  json::Object out{{"label", short_label(label)}};
  if (label == "Unbound") return out;  // an unbound layer shows no icon, so none is looked up

  std::optional<std::string> icon;
  if (kind) {
    const Value& id = *layer.find("id");
    if (kind->as_string() == "spell" && id.is_int64() && id.as_int() == kMeleeSwingSpell) {
      icon = kMeleeSwingIcon;
    } else if (lookup) {
      icon = lookup(kind->as_string(), id);
    }
  }
  if (!icon) {
    if (auto fixed = table_lookup(kUtilityIcons, command)) icon = std::string(*fixed);
  }
  if (icon) out.set("icon", *icon);
  return out;
}

}  // namespace

json::Value make_profile(const json::Value& snapshot, const json::Value& source, const IconSource& lookup) {
  Value profile = validate_profile(source);
  const Value* theme = profile.find("theme");
  require(theme && theme->is_string() && theme->as_string() == "consoleport", kNotConsolePortBase);

  json::Object& out = profile.as_object();
  const Value& character = *snapshot.find("character");
  out.set("id", "consoleport-" + sha256_hex(character.find("guid")->as_string()).substr(0, 24));
  // The whole name is cut, so a long character name still makes a valid display text.
  out.set("name", short_label(character.find("name")->as_string() + " \u00b7 ConsolePort"));

  std::unordered_map<std::string, const Value*> buttons;  // by output
  for (const Value& button : snapshot.find("consolePortLayout")->as_array()) {
    buttons.emplace(*pad_output(button.find("key")->as_string()), &button);
  }
  std::unordered_map<std::string, std::string> outputs;  // control id -> first output
  for (const Value& mapping : out.at("mappings").as_array()) {
    outputs.emplace(mapping.find("controlId")->as_string(), mapping.find("outputs")->as_array().at(0).as_string());
  }

  for (Value& control_value : out["controls"].as_array()) {
    json::Object& control = control_value.as_object();
    if (control.at("type").as_string() == "stick") continue;
    const std::string& output = outputs.at(control.at("id").as_string());
    const bool had_layers = control.erase("layers");
    control.erase("icon");
    auto button = buttons.find(output);
    if (button == buttons.end()) {
      if (had_layers) {
        const Value* badge = control.find("badge");
        control.set("label", badge ? *badge : Value(upper_ascii(output)));
      }
      continue;
    }
    json::Object layers;
    for (const Value& layer : button->second->find("layers")->as_array()) {
      layers.set(layer.find("modifier")->as_string(), generated_layer(layer, lookup));
    }
    const Value& base = layers.at("");
    control.set("label", base.as_object().at("label"));
    if (const Value* icon = base.find("icon")) control.set("icon", *icon);
    control.set("layers", std::move(layers));
  }

  json::Object modifiers;
  const Value& settings = *snapshot.find("modifiers");
  for (const auto& [modifier, cvar] : kModifierCvars) {
    const auto mapped = pad_output(settings.find(cvar)->as_string());
    modifiers.set(std::string(modifier), std::string(mapped ? *mapped : "none"));
  }
  out.set("modifiers", std::move(modifiers));
  return validate_profile(profile);
}

// ---- Committing --------------------------------------------------------------------------------------

namespace {

Value provenance(const Value& profile, const Value& snapshot, const std::string& source_path) {
  json::Object record{{"sourcePath", source_path},
                      {"exportedAt", *snapshot.find("exportedAt")},
                      {"character", *snapshot.find("character")},
                      {"profileId", *profile.find("id")},
                      {"modifiers", *profile.find("modifiers")},
                      {"buttonCount", static_cast<long long>(snapshot.find("consolePortLayout")->as_array().size())}};
  // validate_snapshot does not check these two members, so they are tested here, and an unsuitable
  // value is left out of the record instead of failing the commit.
  const Value& version = snapshot.member("consolePortVersion");
  if (string_member_within(version, 0, 80)) record.set("consolePortVersion", version);
  const Value& page = snapshot.member("actionPage");
  if (integer(page, 0, 100)) record.set("actionPage", page);
  return record;
}

}  // namespace

json::Value commit_synced_profile(ProfileStore& store, const json::Value& profile,
                                  const json::Value& snapshot, const std::string& source_path,
                                  const json::Value& expected) {
  const Value checked = validate_profile(profile);
  Value active;
  store.transaction([&](Value& data) {
    const std::int64_t activation = ProfileStore::expect(data, expected);
    json::Object& root = data.as_object();
    const Value current = ProfileStore::active_record(data);
    if (current.is_null() || !(*current.find("profile") == checked)) {
      json::Array& entries = root["profiles"].as_array();
      const std::string& id = checked.find("id")->as_string();
      auto entry = std::find_if(entries.begin(), entries.end(),
                                [&](const Value& e) { return e.find("profile")->find("id")->as_string() == id; });
      const std::int64_t revision = entry == entries.end() ? 1 : entry->find("revision")->as_int() + 1;
      require(revision <= kMaxRevision);
      Value saved = json::Object{{"revision", revision}, {"profile", checked}};
      if (entry == entries.end()) {
        require(entries.size() < kMaxSavedProfiles);
        entries.push_back(std::move(saved));
      } else {
        *entry = std::move(saved);
      }
      root.set("active", json::Object{{"revision", activation + 1}, {"profileRevision", revision}, {"profile", checked}});
    }
    root.set("consolePortSync", provenance(checked, snapshot, source_path));
    active = ProfileStore::active_record(data);
  });
  return active;
}

}  // namespace corvane

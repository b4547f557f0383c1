#include "receiver/profiles/profiles.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
// g++ 12 reports a false maybe-uninitialized inside <regex> at some optimisation levels.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "receiver/base/ascii.hpp"
#include "receiver/base/crypto.hpp"
#include "receiver/base/errors.hpp"
#include "receiver/base/file_stamp.hpp"
#include "receiver/base/utf8.hpp"

namespace corvane {

void require(bool condition, const char* message) {
  if (!condition) throw ProfileError(message);
}

void require(bool condition, const std::string& message) {
  if (!condition) throw ProfileError(message);
}

// ---- Predicates ----------------------------------------------------------------------------------

bool has_only_keys(const json::Value& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.as_object()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
  }
  return true;
}

bool short_text(const json::Value& value) {
  if (!value.is_string()) return false;
  const std::size_t n = utf8::utf16_length(value.as_string());
  return n >= 1 && n <= 80;
}

bool matches_pattern(const json::Value& value, const std::string& pattern) {
  if (!value.is_string()) return false;
  // Patterns are few and fixed by their callers; compile each once.
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const std::regex>> cache;
  std::shared_ptr<const std::regex> re;
  {
    std::lock_guard lock(mutex);
    auto& slot = cache[pattern];
    if (!slot) slot = std::make_shared<const std::regex>(pattern, std::regex::ECMAScript);
    re = slot;
  }
  return std::regex_match(value.as_string(), *re);
}

namespace {

// Plain ASCII ranges keep the answer independent of the locale and safe for negative char values,
// which std::isalnum does not accept.
bool lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool slug_text(std::string_view s) {
  // The first character may not be a hyphen: "-a" fails, while "a-" and "a--b" pass.
  if (s.empty() || s.size() > 64 || !lower_alnum(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return lower_alnum(c) || c == '-'; });
}

// [a-z0-9_]{1,128}
bool icon_name(const json::Value& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.as_string();
  return !s.empty() && s.size() <= 128 &&
         std::all_of(s.begin(), s.end(), [](char c) { return lower_alnum(c) || c == '_'; });
}

// #[0-9a-fA-F]{6}
bool colour(const json::Value& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.as_string();
  return s.size() == 7 && s[0] == '#' && std::all_of(s.begin() + 1, s.end(), hex_digit);
}

// [a-f0-9]{64}
bool account_id(const json::Value& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.as_string();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), lower_hex);
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

bool string_among(const json::Value* value, std::initializer_list<std::string_view> names) {
  return value && value->is_string() &&
         std::find(names.begin(), names.end(), value->as_string()) != names.end();
}

}  // namespace

bool is_slug(const json::Value& value) {
  return value.is_string() && slug_text(value.as_string());
}

bool finite(const json::Value& value, double minimum, double maximum) {
  if (!number(value)) return false;
  const double d = value.as_double();
  // Both ends are inclusive. A NaN compares false with either bound and is refused.
  return minimum <= d && d <= maximum;
}

// ---- Profiles ------------------------------------------------------------------------------------

namespace {

enum class ControlType { Button, Trigger, Stick };

void check_control(const json::Value& control, std::unordered_map<std::string, ControlType>& recorded) {
  require(has_only_keys(control, {"id", "type", "label", "frame", "color", "icon", "badge", "layers"}));
  const json::Value& id = control.member("id");
  require(short_text(id) && short_text(control.member("label")));
  require(!recorded.contains(id.as_string()));
  const json::Value& type = control.member("type");
  require(string_among(&type, {"button", "trigger", "stick"}));

  const json::Value& frame = control.member("frame");
  require(has_only_keys(frame, {"x", "y", "width", "height"}));
  const json::Value &x = frame.member("x"), &y = frame.member("y");
  const json::Value &width = frame.member("width"), &height = frame.member("height");
  require(finite(x, 0, 1) && finite(y, 0, 1) && finite(width, 0.01, 1) && finite(height, 0.01, 1));
  // Inside the unit square, with a millionth of tolerance for the phone's rounding.
  require(x.as_double() + width.as_double() <= 1.000001 && y.as_double() + height.as_double() <= 1.000001);

  if (const json::Value* c = control.find("color")) require(colour(*c));
  if (const json::Value* i = control.find("icon")) require(icon_name(*i));
  if (const json::Value* b = control.find("badge")) require(short_text(*b));
  if (const json::Value* layers = control.find("layers")) {
    require(layers->is_object());
    for (const auto& [modifier, layer] : layers->as_object()) {
      require(among(kModifiers, modifier));
      require(has_only_keys(layer, {"label", "icon"}) && short_text(layer.member("label")));
      if (const json::Value* i = layer.find("icon")) require(icon_name(*i));
    }
  }

  const std::string& t = type.as_string();
  recorded.emplace(id.as_string(), t == "button"    ? ControlType::Button
                                   : t == "trigger" ? ControlType::Trigger
                                                    : ControlType::Stick);
}

void check_mapping(const json::Value& mapping, const std::unordered_map<std::string, ControlType>& recorded,
                   std::unordered_set<std::string>& mapped, std::unordered_set<std::string>& claimed) {
  require(has_only_keys(mapping, {"controlId", "outputs", "deadzone", "sensitivity", "invertX", "invertY"}));
  const json::Value& control_id = mapping.member("controlId");
  require(control_id.is_string());
  const auto control = recorded.find(control_id.as_string());
  require(control != recorded.end() && !mapped.contains(control_id.as_string()));
  mapped.insert(control_id.as_string());
  const ControlType type = control->second;

  const json::Value& outputs_value = mapping.member("outputs");
  require(outputs_value.is_array());
  std::vector<std::string_view> outputs;
  for (const json::Value& o : outputs_value.as_array()) {
    require(o.is_string());
    outputs.push_back(o.as_string());
  }
  switch (type) {
    case ControlType::Button:
      require(outputs.size() == 1 && among(kButtons, outputs[0]));
      break;
    case ControlType::Trigger:
      require(outputs.size() == 1 && among(kTriggers, outputs[0]));
      break;
    case ControlType::Stick:
      require(outputs.size() == 2 &&
              ((outputs[0] == "lx" && outputs[1] == "ly") || (outputs[0] == "rx" && outputs[1] == "ry")));
      break;
  }

  const bool stick = type == ControlType::Stick;
  if (const json::Value* d = mapping.find("deadzone")) require(stick && finite(*d, 0, 0.5));
  if (const json::Value* s = mapping.find("sensitivity")) require(stick && finite(*s, 0.1, 3));
  for (const char* key : {"invertX", "invertY"}) {
    if (const json::Value* v = mapping.find(key)) require(stick && v->is_bool());
  }

  // Axes and triggers have one source each; buttons may be pressed by several controls.
  for (std::string_view o : outputs) {
    if (among(kAxes, o) || among(kTriggers, o)) require(claimed.emplace(o).second);
  }
}

}  // namespace

json::Value validate_profile(const json::Value& profile) {
  require(
      has_only_keys(profile, {"schemaVersion", "id", "name", "controls", "mappings", "theme", "modifiers"}));
  require(integer(profile.member("schemaVersion"), 1, 1) && is_slug(profile.member("id")) &&
          short_text(profile.member("name")));
  if (const json::Value* theme = profile.find("theme")) require(string_among(theme, {"consoleport"}));
  if (const json::Value* modifiers = profile.find("modifiers")) {
    require(has_only_keys(*modifiers, {"shift", "ctrl", "alt"}));
    for (const auto& [key, output] : modifiers->as_object()) {
      require(output.is_string() && (among(kButtons, output.as_string()) ||
                                     among(kTriggers, output.as_string()) || output.as_string() == "none"));
    }
  }
  const json::Value& controls = profile.member("controls");
  require(controls.is_array() && !controls.as_array().empty() && controls.as_array().size() <= 64);
  const json::Value& mappings = profile.member("mappings");
  require(mappings.is_array() && mappings.as_array().size() == controls.as_array().size());
  // Before the per-control work, so an oversized profile costs one encoding only.
  require(json::encoded(profile).size() <= 60000, "Profile exceeds 60000 bytes.");

  std::unordered_map<std::string, ControlType> recorded;
  for (const json::Value& control : controls.as_array()) check_control(control, recorded);
  std::unordered_set<std::string> mapped, claimed;
  for (const json::Value& mapping : mappings.as_array()) check_mapping(mapping, recorded, mapped, claimed);
  return profile;
}

// ---- Cloud ids -----------------------------------------------------------------------------------

namespace {

// An IPv6 address as written between brackets: up to eight groups of one to four hex digits, at
// most one "::", optionally an IPv4 tail and a non-empty zone after "%".
bool ipv6_address(std::string_view s) {
  // The zone is cut at the first "%" and only has to be non-empty: "fe80::1%eth0" goes on as
  // "fe80::1".
  if (const auto percent = s.find('%'); percent != std::string_view::npos) {
    if (percent + 1 == s.size()) return false;
    s = s.substr(0, percent);
  }
  if (s.empty()) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    // The scan takes up to five digits, one more than allowed, so that a group such as "12345"
    // shows up as too long in the length test below.
    std::size_t j = i;
    while (j < s.size() && hex_digit(s[j]) && j - i < 5) ++j;
    if (j < s.size() && s[j] == '.') {
      // Dotted IPv4 tail: four decimal octets, worth two groups.
      std::string_view tail = s.substr(i);
      int octets = 0;
      std::size_t k = 0;
      while (k <= tail.size()) {
        std::size_t e = k;
        while (e < tail.size() && tail[e] >= '0' && tail[e] <= '9') ++e;
        // Limiting an octet to three digits first keeps std::stoi from overflowing. A lone "0"
        // passes, "01" does not.
        if (e == k || e - k > 3) return false;
        if (e - k > 1 && tail[k] == '0') return false;
        if (std::stoi(std::string(tail.substr(k, e - k))) > 255) return false;
        ++octets;
        if (e == tail.size()) break;
        if (tail[e] != '.') return false;
        k = e + 1;
      }
      if (octets != 4) return false;
      groups += 2;
      i = s.size();
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    // A second colon here is the "::" mark, allowed once; it may also end the address, as in
    // "1::".
    if (i < s.size() && s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a single trailing colon
    }
  }
  // "::" has to stand for at least one group, so at most seven may be written beside it.
  return compressed ? groups <= 7 : groups == 8;
}

// The service URL's shape; ProfileError for a refused URL, ValueError for a malformed authority.
void check_service(const std::string& service) {
  require(service.size() <= 2048);
  for (std::size_t i = 0; i < service.size();) {
    const char32_t c = utf8::next(service, i);
    require(c >= 0x20 && !utf8::is_white_space(c) && c != '?' && c != '#' && c != '\\');
  }
  const auto colon = service.find(':');
  require(colon != std::string::npos);
  require(ascii_lower(std::string_view(service).substr(0, colon)) == "https");
  const std::string_view rest = std::string_view(service).substr(colon + 1);
  require(rest.substr(0, 2) == "//");
  const std::string_view after_slashes = rest.substr(2);
  const std::string_view authority = after_slashes.substr(0, after_slashes.find('/'));
  require(authority.find('@') == std::string_view::npos);

  const bool open = authority.find('[') != std::string_view::npos;
  const bool close = authority.find(']') != std::string_view::npos;
  if (open != close) throw ValueError("Invalid bracketed address in service URL.");
  std::string_view host, port;
  if (open) {
    const auto start = authority.find('['), end = authority.find(']');
    if (start != 0 || end < start) throw ValueError("Invalid bracketed address in service URL.");
    host = authority.substr(1, end - 1);
    const std::string_view after = authority.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw ValueError("Invalid bracketed address in service URL.");
      port = after.substr(1);
    }
    if (!ipv6_address(host)) throw ValueError("Invalid bracketed address in service URL.");
  } else {
    const auto c = authority.find(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (!port.empty()) {
    // A decimal number by value: leading zeros ("0443") do not make it longer.
    const bool digits = std::all_of(port.begin(), port.end(), [](char d) { return d >= '0' && d <= '9'; });
    const std::string_view value = port.substr(std::min(port.find_first_not_of('0'), port.size()));
    if (!digits || value.size() > 5 || (!value.empty() && std::stoi(std::string(value)) > 65535)) {
      throw ValueError("Invalid port in service URL.");
    }
  }
  require(!host.empty());
}

}  // namespace

std::string cloud_id(const json::Value& source, const json::Value& profile) {
  require(has_only_keys(source, {"service", "accountId", "profileId", "revision"}) &&
          source.as_object().size() == 4);
  const json::Value& service = source.member("service");
  require(service.is_string());
  check_service(service.as_string());
  const json::Value& profile_id = source.member("profileId");
  require(account_id(source.member("accountId")) && is_slug(profile_id));
  const json::Value* id = profile.find("id");
  require(id && id->is_string() && id->as_string() == profile_id.as_string());
  require(integer(source.member("revision"), 1, kMaxRevision));

  std::string bytes;
  for (char c : json::encoded(source)) {
    if (c == '/') bytes += '\\';
    bytes += c;
  }
  return "cloud-" + sha256_hex(bytes).substr(0, 40);
}

}  // namespace corvane

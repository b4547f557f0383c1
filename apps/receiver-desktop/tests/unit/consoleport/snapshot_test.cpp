// Reading the syncText string out of the bridge addon's saved variables, and checking the snapshot.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "receiver/base/errors.hpp"
#include "receiver/consoleport/consoleport.hpp"
#include "support/wow_fixture.hpp"

namespace corvane {
namespace {

using json::Value;

// Ends just past the opening quote, so the first byte a test appends is the first byte of the Lua
// string.
const std::string kHeader = "CorvaneBridgeDB = {\n\t[\"syncText\"] = \"";

// The message decode_saved fails with, or "ok:" followed by what it decoded.
std::string decoded(const std::string& data) {
  // Only ProfileError becomes text. Another exception, such as the ValueError for bad UTF-8,
  // leaves the helper and fails the test that called it. The "ok:" prefix keeps decoded text from
  // being mistaken for an error message.
  try {
    return "ok:" + decode_saved(data);
  } catch (const ProfileError& e) {
    return e.what();
  }
}

TEST(DecodeSaved, LuaEscapesAndLimits) {
  // Exactly at the limit, which counts decoded bytes: one byte less plus \65 still passes,
  // although the escape takes three more characters in the file, because it decodes to the single
  // byte A. The same escape after a full string is one byte too many.
  const std::string full(kSnapshotLimit, 'a');
  const struct {
    std::string body;  // what follows the opening quote
    // A std::string, since an expected text may hold a NUL byte. That row passes its length, 6,
    // because a plain literal would end at the NUL.
    std::string expected;
  } cases[] = {
      {"\\226\\128\\162\"", "ok:\xE2\x80\xA2"},  // the UTF-8 bullet, byte by byte
      {"\\256\"", kInvalidDecimalEscape},
      {"\\1234\"", "ok:{4"},  // at most three digits: byte 123, then "4"
      {"\\0\\9x\"", std::string("ok:\0\tx", 6)},
      {"\\x41\"", kUnsupportedEscape},
      {"\\z\"", kUnsupportedEscape},
      {"\\u{41}\"", kUnsupportedEscape},
      {"\\\n\"", kUnsupportedEscape},  // an escaped line break
      {"\\\"\\\\\"", "ok:\"\\"},
      {"\\a\\b\\f\\n\\r\\t\\v\\'\"", "ok:\a\b\f\n\r\t\v'"},
      {"tail\\", kUnterminatedEscape},
      {"no closing quote", kUnterminatedString},
      {"line\nbreak\"", kInvalidLuaString},
      {"carriage\rreturn\"", kInvalidLuaString},
      {full + "\"", "ok:" + full},
      {full + "a\"", kInvalidLuaString},
      {full.substr(1) + "\\65\"", "ok:" + full.substr(1) + "A"},
      {full + "\\65\"", kInvalidLuaString},
      {"first\" , [\"syncText\"] = \"second\"", "ok:first"},
  };
  for (const auto& c : cases) {
    // Bodies that end the string get the rest of the file; the others end the data.
    const std::string rest = c.body.ends_with('"') ? ",\n}\n" : "";
    // The rest must stay off the open-ended bodies: after a trailing backslash its comma would be
    // read as an escape, and its line break would end an unclosed string with a different error.
    // The label is cut to 40 bytes because some bodies are as long as the limit.
    EXPECT_EQ(decoded(kHeader + c.body + rest), c.expected) << c.body.substr(0, 40);
  }
}

// Two failures are told apart here: a file that does not begin with the table assignment, where
// blanks may precede it but a Lua comment may not, and a proper table without a double-quoted
// syncText.
TEST(DecodeSaved, HeaderAndAssignment) {
  const struct {
    // In the first row the literal is split after \xA0 because the C that follows is a hex digit
    // and would be taken into the escape.
    std::string data;
    std::string expected;
  } cases[] = {
      {" \t\r\n\xC2\xA0" "CorvaneBridgeDB\n=\n{[\"syncText\"]\t=\t\"x\"}", "ok:x"},
      {"CorvaneBridgeDB={[\"syncText\"]=\"x\"}", "ok:x"},
      {"-- comment\nCorvaneBridgeDB = {[\"syncText\"] = \"x\"}", kInvalidSavedVariables},
      {"OtherAddonDB = {[\"syncText\"] = \"x\"}", kInvalidSavedVariables},
      {"CorvaneBridgeDB = nil", kInvalidSavedVariables},
      {"CorvaneBridgeDB = {}", kNoSnapshot},
      {"CorvaneBridgeDB = {[\"syncText\"] = nil}", kNoSnapshot},
      {"CorvaneBridgeDB = {[\"syncText\"] = 'single'}", kNoSnapshot},
      // The first assignment that opens a double-quoted string counts.
      {"CorvaneBridgeDB = {[\"syncText\"] = nil, [\"syncText\"] = \"later\"}", "ok:later"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.data), c.expected) << c.data;
}

TEST(DecodeSaved, SizeAndEncoding) {
  // Padded with blanks to exactly the file limit. What follows the closing quote does not affect
  // the result, so only the size is under test.
  std::string big = kHeader + "x\"}";
  big.resize(kSavedFileLimit, ' ');
  EXPECT_EQ(decoded(big), "ok:x");
  big += ' ';
  // The limit applies to the whole file: the string itself is still one byte long.
  EXPECT_EQ(decoded(big), kSnapshotFileTooLarge);
  // Invalid UTF-8 is a value error of its own, not a profile failure.
  try {
    // Called directly, as decoded() does not catch ValueError. Handlers are tried in order, so the
    // one for ProfileError has to stand first to catch it even if it derives from ValueError.
    decode_saved(kHeader + "\xFF\"}");
    FAIL() << "invalid UTF-8 was decoded";
  } catch (const ProfileError&) {
    FAIL() << "invalid UTF-8 reported as a profile failure";
  } catch (const ValueError&) {
  }
}

// ---- validate_snapshot ----------------------------------------------------------------------------

constexpr double kNow = 1700000000;

// The snapshot goes through JSON text, so parsing is tested along with the rules. The time is
// passed in, which keeps the age checks independent of the system clock.
std::string checked(const Value& snapshot, double now = kNow) {
  try {
    validate_snapshot(json::compact_utf8(snapshot), now);
    return "ok";
  } catch (const ProfileError& e) {
    return e.what();
  }
}

// Both indexes count from 0. The result refers into the snapshot itself, so use it before changing
// the arrays that hold it.
json::Object& layer_of(Value& s, std::size_t button, std::size_t layer) {
  return s.as_object()["consolePortLayout"].as_array()[button].as_object()["layers"].as_array()[layer].as_object();
}

TEST(ValidateSnapshot, Rules) {
  using Change = std::function<void(Value&)>;
  auto top = [](const char* key, Value v) { return Change([=](Value& s) { s.as_object().set(key, v); }); };
  auto character = [](const char* key, Value v) {
    return Change([=](Value& s) { s.as_object()["character"].as_object().set(key, v); });
  };
  auto cvar = [](const char* key, Value v) {
    return Change([=](Value& s) { s.as_object()["modifiers"].as_object().set(key, v); });
  };
  auto in_layer = [](const char* key, Value v) { return Change([=](Value& s) { layer_of(s, 1, 0).set(key, v); }); };
  auto buttons = [](std::function<void(json::Array&)> f) {
    return Change([=](Value& s) { f(s.as_object()["consolePortLayout"].as_array()); });
  };
  const std::string kInvalid = kInvalidProfile;
  const struct {
    const char* name;
    Change change;
    std::string expected;
  } cases[] = {
      {"the fixture", [](Value&) {}, "ok"},
      {"exported 300 s ago", top("exportedAt", kNow - 300), "ok"},
      {"exported 301 s ago", top("exportedAt", kNow - 301), kStaleSnapshot},
      {"exported 301 s ahead", top("exportedAt", kNow + 301), kStaleSnapshot},
      {"exportedAt a real", top("exportedAt", kNow - 0.5), "ok"},
      {"exportedAt 0", top("exportedAt", 0), kInvalid},
      {"exportedAt past 2^53 - 1", top("exportedAt", 9007199254740992.0), kInvalid},
      {"exportedAt a string", top("exportedAt", "1700000000"), kInvalid},
      {"bridgeVersion 1.0", top("bridgeVersion", 1.0), kInvalid},
      {"bridgeVersion true", top("bridgeVersion", true), kInvalid},
      {"bridgeVersion 2", top("bridgeVersion", 2), kInvalid},
      {"another kind", top("kind", "consoleport"), kInvalid},
      // The checks run in order: a broken version wins over staleness, staleness over the rest.
      {"stale with a bad version", [](Value& s) { s.as_object().set("bridgeVersion", 2); s.as_object().set("exportedAt", 1); }, kInvalid},
      {"stale with a bad guid", [](Value& s) { s.as_object().set("exportedAt", 1); s.as_object()["character"].as_object().set("guid", "a b"); }, kStaleSnapshot},
      {"name with a tab", character("name", "Hero\tX"), kInvalid},
      {"name with DEL", character("name", "Hero\x7F"), kInvalid},
      {"name of 81 units", character("name", std::string(81, 'n')), kInvalid},
      {"name of 40 astral characters", character("name", [] { std::string s; for (int i = 0; i < 40; ++i) s += "\xF0\x9F\x90\x89"; return s; }()), "ok"},
      {"guid with an underscore", character("guid", "Player_1"), kInvalid},
      {"guid of 128", character("guid", std::string(128, 'G')), "ok"},
      {"guid of 129", character("guid", std::string(129, 'G')), kInvalid},
      {"character not an object", top("character", "Hero"), kInvalid},
      {"shift none", cvar("GamePadEmulateShift", "none"), "ok"},
      {"shift NoNe", cvar("GamePadEmulateShift", "NoNe"), "ok"},
      {"shift pad1", cvar("GamePadEmulateShift", "pad1"), kInvalid},
      {"shift PADSYSTEM", cvar("GamePadEmulateShift", "PADSYSTEM"), "ok"},
      {"alt missing", [](Value& s) { s.as_object()["modifiers"].as_object().erase("GamePadEmulateAlt"); }, kInvalid},
      {"alt a number", cvar("GamePadEmulateAlt", 0), kInvalid},
      {"no buttons", top("consolePortLayout", json::Array{}), kInvalid},
      {"a button twice", buttons([](json::Array& b) { b.push_back(b[0]); }), kInvalid},
      {"an unknown key", buttons([](json::Array& b) { b[0].as_object().set("key", "PAD5"); }), kInvalid},
      {"a lower-case key", buttons([](json::Array& b) { b[0].as_object().set("key", "pad1"); }), kInvalid},
      {"all 17 keys", buttons([](json::Array& b) {
         b.clear();
         for (const auto& [key, output] : kKeyMap) b.push_back(wow_fixture::button(key, "Bound", "JUMP"));
       }), "ok"},
      {"seven layers", buttons([](json::Array& b) { b[0].as_object()["layers"].as_array().pop_back(); }), kInvalid},
      {"a modifier twice", [](Value& s) { layer_of(s, 0, 7).set("modifier", "ALT-"); }, kInvalid},
      {"a modifier out of order", [](Value& s) { layer_of(s, 0, 7).set("modifier", "SHIFT-CTRL-ALT-"); }, kInvalid},
      {"an empty command", in_layer("command", ""), "ok"},
      {"a command of 513 bytes", in_layer("command", std::string(513, 'c')), kInvalid},
      {"an empty label", in_layer("label", ""), kInvalid},
      {"a label of 512 bytes", in_layer("label", std::string(512, 'l')), "ok"},
      {"a label of 513 bytes", in_layer("label", std::string(513, 'l')), kInvalid},
      {"a label with a bar", in_layer("label", "|cffff0000Fire|r"), kInvalid},
      {"a command with a line break", in_layer("command", "JUMP\n"), kInvalid},
      {"kind macro", in_layer("kind", "macro"), kInvalid},
      {"kind item", in_layer("kind", "item"), "ok"},
      {"kind without id", [](Value& s) { layer_of(s, 1, 0).erase("id"); }, kInvalid},
      {"id 2147483647", in_layer("id", 2147483647LL), "ok"},
      {"id 2147483648", in_layer("id", 2147483648LL), kInvalid},
      {"id 1.0", in_layer("id", 1.0), kInvalid},
      {"id without kind is not read", [](Value& s) { layer_of(s, 1, 0).erase("kind"); layer_of(s, 1, 0).set("id", "x"); }, "ok"},
  };
  for (const auto& c : cases) {
    Value snapshot = wow_fixture::snapshot("Hero", "Player-1-0A2B3C4D", kNow);
    c.change(snapshot);
    EXPECT_EQ(checked(snapshot), c.expected) << c.name;
  }
}

TEST(ValidateSnapshot, SizeAndSyntax) {
  std::string data = json::compact_utf8(wow_fixture::snapshot("Hero", "G-1", kNow));
  // The padding reaches the limit exactly, so the single blank added below is what makes it too
  // large.
  data.resize(kSnapshotLimit, ' ');  // trailing blanks are JSON whitespace
  EXPECT_NO_THROW(validate_snapshot(data, kNow));
  data += ' ';
  try {
    validate_snapshot(data, kNow);
    FAIL();
  } catch (const ProfileError& e) {
    EXPECT_STREQ(e.what(), kSnapshotTooLarge);
  }
  // Broken syntax is a ValueError, whereas a repeated field is a ProfileError with its own text.
  EXPECT_THROW(validate_snapshot("{\"bridgeVersion\": 1,", kNow), ValueError);
  try {
    // Both values are equal and still refused. The repeat is also reported ahead of the many
    // required fields this object lacks.
    validate_snapshot("{\"bridgeVersion\": 1, \"bridgeVersion\": 1}", kNow);
    FAIL();
  } catch (const ProfileError& e) {
    EXPECT_STREQ(e.what(), "Duplicate JSON field.");
  }
}

TEST(ValidateSnapshot, ReadsWhatTheFixtureWrites) {
  // The name needs escaping twice: a quote becomes \" in the JSON, and both of those characters
  // must be escaped again inside the Lua string. The accented letter checks that UTF-8 survives
  // the trip.
  const Value snapshot = wow_fixture::snapshot("H\xC3\xA9ro \"Quote\" \\", "G-1", kNow);
  // Decoding undoes the Lua layer and validation the JSON one; the value returned must equal the
  // one written.
  EXPECT_EQ(validate_snapshot(decode_saved(wow_fixture::saved_variables(snapshot)), kNow), snapshot);
}

}  // namespace
}  // namespace corvane

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <system_error>

#include "receiver/base/errors.hpp"
#include "receiver/base/json.hpp"
#include "receiver/profiles/profiles.hpp"

namespace corvane {
namespace {

using json::Value;

// Broken rules of very different kinds share this one text, so a failing assertion can't tell
// which rule fired. A refused case should therefore break exactly one rule and leave the rest of
// the profile valid, or it may pass for the wrong reason.
constexpr const char* kInvalid = "Invalid controller profile.";
// Compared word for word, so the number in the text has to stay in step with the limit that the
// boundary test measures.
constexpr const char* kTooLarge = "Profile exceeds 60000 bytes.";

// One control of each type plus a second stick, with every optional key used somewhere.
constexpr const char* kProfile = R"({
  "schemaVersion": 1, "id": "demo-pad", "name": "Demo pad", "theme": "consoleport",
  "modifiers": {"shift": "lb", "ctrl": "rt", "alt": "none"},
  "controls": [
    {"id": "A", "type": "button", "label": "Jump", "frame": {"x": 0.5, "y": 0.5, "width": 0.1, "height": 0.1},
     "color": "#A0b0C0", "icon": "spell_holy_1", "badge": "1",
     "layers": {"": {"label": "Jump"}, "SHIFT-": {"label": "Fly", "icon": "ability_mount"}}},
    {"id": "Move", "type": "stick", "label": "Move", "frame": {"x": 0, "y": 0.5, "width": 0.4, "height": 0.5}},
    {"id": "Aim", "type": "stick", "label": "Aim", "frame": {"x": 0.6, "y": 0, "width": 0.4, "height": 0.4}},
    {"id": "LT", "type": "trigger", "label": "LT", "frame": {"x": 0, "y": 0, "width": 0.2, "height": 0.1}}
  ],
  "mappings": [
    {"controlId": "A", "outputs": ["a"]},
    {"controlId": "Move", "outputs": ["lx", "ly"], "deadzone": 0.1, "sensitivity": 1.5, "invertX": false,
     "invertY": true},
    {"controlId": "Aim", "outputs": ["rx", "ry"]},
    {"controlId": "LT", "outputs": ["lt"]}
  ]
})";
// Positions in kProfile, valid for "controls" and "mappings" alike because both lists are in the
// same order: kAim is 2, which is the control "Aim" and also its mapping. Reordering one list
// means reordering the other and this enum.
enum { kButton, kMove, kAim, kTrigger };

// Parses anew on each call, so a caller can change the result without affecting another case.
Value base() {
  return json::load_json(kProfile);
}
// The accessors below return references into the caller's profile, so a set or erase through them
// changes that profile. Such a reference must not be kept across a push_back on the list that
// holds it.
json::Object& obj(Value& v) {
  return v.as_object();
}
json::Array& controls(Value& p) {
  return obj(p)["controls"].as_array();
}
json::Array& mappings(Value& p) {
  return obj(p)["mappings"].as_array();
}
// The index is a position in the list, not a control id. Tests that append a control reach it with
// back() instead, as the enum names only the four base controls.
json::Object& control(Value& p, int i) {
  return controls(p)[static_cast<std::size_t>(i)].as_object();
}
json::Object& frame(Value& p, int i) {
  return control(p, i)["frame"].as_object();
}
json::Object& mapping(Value& p, int i) {
  return mappings(p)[static_cast<std::size_t>(i)].as_object();
}

// Repeats whole strings, which the std::string fill constructor can't do for multi-byte
// characters. A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// One character here is 4 bytes in UTF-8, so the three ways of measuring length come apart: 40
// copies are 160 bytes, 40 code points and 80 UTF-16 units. That 40 are accepted and 41 refused
// shows that the limit of 80 counts UTF-16 units.
const std::string kOutsideBmp = "\xF0\x9F\x8E\xAE";  // U+1F3AE, two UTF-16 code units

// A profile of `n` button controls, each mapped to "a".
Value buttons(int controls_count, int mappings_count) {
  // Starting from the base profile keeps its id, name, theme and modifiers, so only the two lists
  // differ from a profile known to be accepted.
  Value p = base();
  json::Array cs, ms;
  for (int i = 0; i < controls_count; ++i) {
    // The frames all coincide at the origin and use 0.01, the smallest accepted width. Overlap is
    // no ground for refusal, so the count can grow without working out a layout.
    cs.push_back(
        json::Object{{"id", "b" + std::to_string(i)},
                     {"type", "button"},
                     {"label", "B"},
                     {"frame", json::Object{{"x", 0}, {"y", 0}, {"width", 0.01}, {"height", 0.01}}}});
  }
  // A separate count lets a test make the lists disagree. With 2 controls and 3 mappings, the last
  // mapping names "b2", which no control has; with 3 and 2, control "b2" is left unmapped.
  for (int i = 0; i < mappings_count; ++i) {
    ms.push_back(json::Object{{"controlId", "b" + std::to_string(i)}, {"outputs", json::Array{"a"}}});
  }
  obj(p).set("controls", std::move(cs));
  obj(p).set("mappings", std::move(ms));
  return p;
}

// nullptr: the profile is accepted.
void expect_verdict(const Value& profile, const char* message) {
  // Only ProfileError is handled. An exception of another type leaves the function and fails the
  // running test, so a refusal of the wrong kind can't pass as the expected one.
  try {
    Value checked = validate_profile(profile);
    // ADD_FAILURE records the failure and carries on, so the comparison below still runs. It
    // checks that acceptance returns the profile unchanged, with no defaults filled in and nothing
    // normalised.
    if (message != nullptr) ADD_FAILURE() << "accepted; expected \"" << message << "\"";
    EXPECT_EQ(checked, profile);
  } catch (const ProfileError& e) {
    if (message == nullptr) {
      ADD_FAILURE() << "refused: " << e.what();
    } else {
      // Compares the characters, not the pointers.
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(ValidateProfile, AcceptsFullProfileAndReturnsIndependentCopy) {
  const Value profile = base();
  Value checked = validate_profile(profile);
  EXPECT_EQ(checked, profile);
  // One change at the top level and one inside a nested control: a shallow copy could pass the
  // first check and still share the controls with the input.
  obj(checked).set("name", "Changed");
  control(checked, kButton).set("label", "Changed");
  EXPECT_EQ(profile.find("name")->as_string(), "Demo pad");
  EXPECT_EQ(profile.find("controls")->as_array()[0].find("label")->as_string(), "Jump");
}

struct Case {
  const char* name;
  // Receives the whole Value rather than its object, so that a case can also replace the root with
  // something else, such as a list.
  std::function<void(Value&)> mutate;
  const char* message;  // nullptr: accepted
};

// `prepare` runs on the base profile before each case's own change.
void run(const std::vector<Case>& cases, const std::function<void(Value&)>& prepare = {}) {
  for (const Case& c : cases) {
    // Adds the case name to failures reported inside expect_verdict, which would otherwise all
    // point at the same line.
    SCOPED_TRACE(c.name);
    Value p = base();
    // An empty std::function tests false, and calling one would throw, so the default argument has
    // to be skipped here.
    if (prepare) prepare(p);
    c.mutate(p);
    expect_verdict(p, c.message);
  }
}

// Integers are told apart from reals and booleans: schemaVersion must be the integer 1, and 1.0 or
// true is refused although either equals 1 in C++. Theme and modifiers may be left out, but a
// value that is present has to be valid. Modifiers take button and trigger names or "none", while
// an axis such as "lx" is refused.
TEST(ValidateProfile, TopLevelRules) {
  run({
      {"not an object", [](Value& p) { p = Value(json::Array{}); }, kInvalid},
      {"unknown key", [](Value& p) { obj(p).set("extra", 1); }, kInvalid},
      {"schemaVersion 1.0", [](Value& p) { obj(p).set("schemaVersion", 1.0); }, kInvalid},
      {"schemaVersion true", [](Value& p) { obj(p).set("schemaVersion", true); }, kInvalid},
      {"schemaVersion 2", [](Value& p) { obj(p).set("schemaVersion", 2); }, kInvalid},
      {"schemaVersion missing", [](Value& p) { obj(p).erase("schemaVersion"); }, kInvalid},
      {"id not a slug", [](Value& p) { obj(p).set("id", "Demo"); }, kInvalid},
      {"id missing", [](Value& p) { obj(p).erase("id"); }, kInvalid},
      {"name empty", [](Value& p) { obj(p).set("name", ""); }, kInvalid},
      {"name 80 units", [](Value& p) { obj(p).set("name", repeat(kOutsideBmp, 40)); }, nullptr},
      {"name 82 units", [](Value& p) { obj(p).set("name", repeat(kOutsideBmp, 41)); }, kInvalid},
      {"no theme", [](Value& p) { obj(p).erase("theme"); }, nullptr},
      {"other theme", [](Value& p) { obj(p).set("theme", "dark"); }, kInvalid},
      {"no modifiers", [](Value& p) { obj(p).erase("modifiers"); }, nullptr},
      {"empty modifiers", [](Value& p) { obj(p).set("modifiers", json::Object{}); }, nullptr},
      {"modifier trigger", [](Value& p) { obj(p)["modifiers"].as_object().set("alt", "lt"); }, nullptr},
      {"modifier axis", [](Value& p) { obj(p)["modifiers"].as_object().set("alt", "lx"); }, kInvalid},
      {"modifier key", [](Value& p) { obj(p)["modifiers"].as_object().set("meta", "a"); }, kInvalid},
      {"modifier not a string", [](Value& p) { obj(p)["modifiers"].as_object().set("ctrl", 1); }, kInvalid},
      {"modifiers a list", [](Value& p) { obj(p).set("modifiers", json::Array{}); }, kInvalid},
      {"controls missing", [](Value& p) { obj(p).erase("controls"); }, kInvalid},
      {"mappings not a list", [](Value& p) { obj(p).set("mappings", json::Object{}); }, kInvalid},
      {"one mapping short", [](Value& p) { mappings(p).pop_back(); }, kInvalid},
  });
}

// The upper bound of 64 is tested on both sides, and an empty list is refused even though its two
// counts agree. The last two calls stay within the bounds, so there the refusal comes from the
// unequal counts.
TEST(ValidateProfile, ControlCountBounds) {
  expect_verdict(buttons(64, 64), nullptr);
  expect_verdict(buttons(65, 65), kInvalid);
  expect_verdict(buttons(0, 0), kInvalid);
  expect_verdict(buttons(3, 2), kInvalid);
  expect_verdict(buttons(2, 3), kInvalid);
}

TEST(ValidateProfile, ControlRules) {
  run({
      {"unknown control key", [](Value& p) { control(p, kButton).set("size", 1); }, kInvalid},
      {"control not an object", [](Value& p) { controls(p)[0] = Value("A"); }, kInvalid},
      {"duplicate id", [](Value& p) { control(p, kAim).set("id", "Move"); }, kInvalid},
      {"ids compare exactly",
       [](Value& p) {
         control(p, kAim).set("id", "move");
         mapping(p, kAim).set("controlId", "move");
       },
       nullptr},
      {"id not text", [](Value& p) { control(p, kButton).set("id", 5); }, kInvalid},
      {"bad type", [](Value& p) { control(p, kButton).set("type", "dpad"); }, kInvalid},
      {"label 80 ASCII", [](Value& p) { control(p, kButton).set("label", std::string(80, 'x')); }, nullptr},
      {"label 81 ASCII", [](Value& p) { control(p, kButton).set("label", std::string(81, 'x')); }, kInvalid},
      {"label 40 outside BMP", [](Value& p) { control(p, kButton).set("label", repeat(kOutsideBmp, 40)); },
       nullptr},
      {"label 41 outside BMP", [](Value& p) { control(p, kButton).set("label", repeat(kOutsideBmp, 41)); },
       kInvalid},
      {"label 80 two-byte", [](Value& p) { control(p, kButton).set("label", repeat("\xC3\xA9", 80)); },
       nullptr},
      {"empty label", [](Value& p) { control(p, kButton).set("label", ""); }, kInvalid},
      {"missing label", [](Value& p) { control(p, kButton).erase("label"); }, kInvalid},
      {"frame sum within tolerance", [](Value& p) { frame(p, kButton).set("width", 0.5000009); }, nullptr},
      {"frame sum beyond tolerance", [](Value& p) { frame(p, kButton).set("width", 0.500002); }, kInvalid},
      {"frame height sum beyond", [](Value& p) { frame(p, kButton).set("height", 0.500002); }, kInvalid},
      {"width 0.009", [](Value& p) { frame(p, kButton).set("width", 0.009); }, kInvalid},
      {"width 0.01", [](Value& p) { frame(p, kButton).set("width", 0.01); }, nullptr},
      {"integer frame values",
       [](Value& p) {
         frame(p, kButton) = json::Object{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}};
       },
       nullptr},
      {"x negative", [](Value& p) { frame(p, kTrigger).set("x", -0.001); }, kInvalid},
      {"x boolean", [](Value& p) { frame(p, kTrigger).set("x", false); }, kInvalid},
      {"frame extra key", [](Value& p) { frame(p, kButton).set("z", 0); }, kInvalid},
      {"frame missing key", [](Value& p) { frame(p, kButton).erase("height"); }, kInvalid},
      {"frame missing", [](Value& p) { control(p, kButton).erase("frame"); }, kInvalid},
      {"colour upper case", [](Value& p) { control(p, kButton).set("color", "#ABCDEF"); }, nullptr},
      {"colour short", [](Value& p) { control(p, kButton).set("color", "#abcde"); }, kInvalid},
      {"colour long", [](Value& p) { control(p, kButton).set("color", "#abcdef0"); }, kInvalid},
      {"colour no hash", [](Value& p) { control(p, kButton).set("color", "abcdef"); }, kInvalid},
      {"colour not hex", [](Value& p) { control(p, kButton).set("color", "#abcdeg"); }, kInvalid},
      {"icon 128", [](Value& p) { control(p, kButton).set("icon", std::string(128, 'a')); }, nullptr},
      {"icon 129", [](Value& p) { control(p, kButton).set("icon", std::string(129, 'a')); }, kInvalid},
      {"icon upper case", [](Value& p) { control(p, kButton).set("icon", "Spell"); }, kInvalid},
      {"icon hyphen", [](Value& p) { control(p, kButton).set("icon", "spell-1"); }, kInvalid},
      {"icon empty", [](Value& p) { control(p, kButton).set("icon", ""); }, kInvalid},
      {"badge empty", [](Value& p) { control(p, kButton).set("badge", ""); }, kInvalid},
      {"layers only base",
       [](Value& p) {
         control(p, kButton).set("layers", json::Object{{"", json::Object{{"label", "J"}}}});
       },
       nullptr},
      {"layers empty", [](Value& p) { control(p, kButton).set("layers", json::Object{}); }, nullptr},
      {"layers all modifiers",
       [](Value& p) {
         json::Object layers;
         for (auto m : kModifiers) layers.set(std::string(m), json::Object{{"label", "L"}, {"icon", "i"}});
         control(p, kButton).set("layers", std::move(layers));
       },
       nullptr},
      {"layer key out of order",
       [](Value& p) {
         control(p, kButton).set("layers", json::Object{{"SHIFT-CTRL-", json::Object{{"label", "J"}}}});
       },
       kInvalid},
      {"layer without label",
       [](Value& p) {
         control(p, kButton).set("layers", json::Object{{"ALT-", json::Object{{"icon", "x"}}}});
       },
       kInvalid},
      {"layer extra key",
       [](Value& p) {
         control(p, kButton)
             .set("layers", json::Object{{"ALT-", json::Object{{"label", "x"}, {"badge", "y"}}}});
       },
       kInvalid},
      {"layer bad icon",
       [](Value& p) {
         control(p, kButton)
             .set("layers", json::Object{{"ALT-", json::Object{{"label", "x"}, {"icon", "X"}}}});
       },
       kInvalid},
      {"layers a list", [](Value& p) { control(p, kButton).set("layers", json::Array{}); }, kInvalid},
  });
}

// Tuning keys belong to sticks: deadzone is accepted from 0 to 0.5 and sensitivity from 0.1 to 3,
// both ends included, and the same keys on a button or trigger are refused even with a value in
// range. In the case that maps a control twice, the list keeps its length of four, so the
// equal-count rule can't be what refuses it.
TEST(ValidateProfile, MappingRules) {
  run({
      {"unknown mapping key", [](Value& p) { mapping(p, kButton).set("turbo", true); }, kInvalid},
      {"unknown control", [](Value& p) { mapping(p, kButton).set("controlId", "B"); }, kInvalid},
      {"control mapped twice", [](Value& p) { mapping(p, kAim) = mapping(p, kMove); }, kInvalid},
      {"controlId not a string", [](Value& p) { mapping(p, kButton).set("controlId", 0); }, kInvalid},
      {"outputs not a list", [](Value& p) { mapping(p, kButton).set("outputs", "a"); }, kInvalid},
      {"outputs not strings", [](Value& p) { mapping(p, kButton).set("outputs", json::Array{1}); }, kInvalid},
      {"button with trigger output", [](Value& p) { mapping(p, kButton).set("outputs", json::Array{"rt"}); },
       kInvalid},
      {"button with two outputs",
       [](Value& p) {
         mapping(p, kButton).set("outputs", json::Array{"a", "b"});
       },
       kInvalid},
      {"button guide", [](Value& p) { mapping(p, kButton).set("outputs", json::Array{"guide"}); }, nullptr},
      {"trigger with button output", [](Value& p) { mapping(p, kTrigger).set("outputs", json::Array{"a"}); },
       kInvalid},
      {"stick reversed",
       [](Value& p) {
         // The pair is ordered, horizontal axis first. Both names are right for a stick, and only
         // their order is wrong.
         mapping(p, kMove).set("outputs", json::Array{"ly", "lx"});
       },
       kInvalid},
      {"stick mixed",
       [](Value& p) {
         // Each axis is valid by itself, but the two must come from the same pair.
         mapping(p, kMove).set("outputs", json::Array{"lx", "ry"});
       },
       kInvalid},
      {"stick one axis", [](Value& p) { mapping(p, kMove).set("outputs", json::Array{"lx"}); }, kInvalid},
      {"two sticks on lx ly",
       [](Value& p) {
         // Aim takes the pair that Move already holds. Each mapping is well formed alone, so this
         // refusal needs a check across mappings.
         mapping(p, kAim).set("outputs", json::Array{"lx", "ly"});
       },
       kInvalid},
      {"two triggers on lt",
       [](Value& p) {
         // The object is converted to a new Value before the list grows, so appending an element
         // of the list to itself is fine here. The copy then needs its own id and its own mapping,
         // or the duplicate id or the unequal counts would cause the refusal instead of the shared
         // "lt".
         controls(p).push_back(control(p, kTrigger));
         controls(p).back().as_object().set("id", "LT2");
         mappings(p).push_back(json::Object{{"controlId", "LT2"}, {"outputs", json::Array{"lt"}}});
       },
       kInvalid},
      {"two buttons on a",
       [](Value& p) {
         // Built just like the two-trigger case but accepted: several buttons may drive the same
         // output, whereas a trigger or an axis has a single owner.
         controls(p).push_back(control(p, kButton));
         controls(p).back().as_object().set("id", "A2");
         mappings(p).push_back(json::Object{{"controlId", "A2"}, {"outputs", json::Array{"a"}}});
       },
       nullptr},
      {"deadzone 0", [](Value& p) { mapping(p, kMove).set("deadzone", 0); }, nullptr},
      {"deadzone 0.5", [](Value& p) { mapping(p, kMove).set("deadzone", 0.5); }, nullptr},
      {"deadzone 0.51", [](Value& p) { mapping(p, kMove).set("deadzone", 0.51); }, kInvalid},
      {"deadzone on button", [](Value& p) { mapping(p, kButton).set("deadzone", 0.1); }, kInvalid},
      {"deadzone boolean", [](Value& p) { mapping(p, kMove).set("deadzone", true); }, kInvalid},
      {"sensitivity 0.1", [](Value& p) { mapping(p, kMove).set("sensitivity", 0.1); }, nullptr},
      {"sensitivity 3", [](Value& p) { mapping(p, kMove).set("sensitivity", 3); }, nullptr},
      {"sensitivity 0.09", [](Value& p) { mapping(p, kMove).set("sensitivity", 0.09); }, kInvalid},
      {"sensitivity on trigger", [](Value& p) { mapping(p, kTrigger).set("sensitivity", 1); }, kInvalid},
      {"invertX on button", [](Value& p) { mapping(p, kButton).set("invertX", false); }, kInvalid},
      {"invertY not boolean", [](Value& p) { mapping(p, kMove).set("invertY", 1); }, kInvalid},
  });
}

// The size limit is measured on the canonical encoding and checked before any control.
TEST(ValidateProfile, SizeLimitAtTheBoundary) {
  Value p = buttons(64, 64);
  for (auto& c : controls(p)) {
    json::Object layers;
    for (auto m : kModifiers) {
      layers.set(std::string(m),
                 json::Object{{"label", std::string(80, 'l')}, {"icon", std::string(60, 'i')}});
    }
    c.as_object().set("layers", std::move(layers));
  }
  std::size_t size = json::encoded(p).size();
  ASSERT_GT(size, 60001u);
  // Shorten layer labels (one byte per character) until the encoding is 60001 bytes.
  for (auto& c : controls(p)) {
    for (auto& [m, layer] : c.as_object()["layers"].as_object()) {
      std::string& label = layer.as_object()["label"].as_string();
      const std::size_t cut = std::min<std::size_t>(label.size() - 1, size - 60001);
      label.resize(label.size() - cut);
      size -= cut;
    }
  }
  ASSERT_EQ(json::encoded(p).size(), 60001u);
  expect_verdict(p, kTooLarge);
  // The last control's labels were left long: one character less is 60000 bytes.
  std::string& last =
      controls(p).back().as_object()["layers"].as_object()["ALT-"].as_object()["label"].as_string();
  ASSERT_GT(last.size(), 1u);
  last.pop_back();
  ASSERT_EQ(json::encoded(p).size(), 60000u);
  expect_verdict(p, nullptr);

  // An oversized profile is reported as such even when its controls are broken.
  Value broken = base();
  control(broken, kButton).set("label", std::string(70000, 'x'));
  expect_verdict(broken, kTooLarge);
  // ...but the top-level rules come first.
  obj(broken).set("schemaVersion", 2);
  expect_verdict(broken, kInvalid);
}

// Which message wins on an oversized profile (its badge alone breaks a control rule): every
// top-level rule comes before the size, every control and mapping rule after it.
TEST(ValidateProfile, SizeRuleSitsBetweenTopLevelAndPerControlRules) {
  // The function passed last adds the long badge before each case makes its change, so every
  // profile here is already oversized. The message then gives the order of the checks: kInvalid
  // means the rule ran before the size check, kTooLarge means that it would have come after.
  run(
      {
          {"unknown top-level key", [](Value& p) { obj(p).set("extra", 1); }, kInvalid},
          {"name too long", [](Value& p) { obj(p).set("name", std::string(81, 'n')); }, kInvalid},
          {"other theme", [](Value& p) { obj(p).set("theme", "dark"); }, kInvalid},
          {"modifier axis", [](Value& p) { obj(p)["modifiers"].as_object().set("alt", "lx"); }, kInvalid},
          {"one mapping short", [](Value& p) { mappings(p).pop_back(); }, kInvalid},
          {"only the long badge", [](Value&) {}, kTooLarge},
          {"unknown control key", [](Value& p) { control(p, kTrigger).set("size", 1); }, kTooLarge},
          {"frame outside", [](Value& p) { frame(p, kTrigger).set("x", 2); }, kTooLarge},
          {"duplicate control id", [](Value& p) { control(p, kAim).set("id", "Move"); }, kTooLarge},
          {"unknown mapped control", [](Value& p) { mapping(p, kButton).set("controlId", "B"); }, kTooLarge},
          {"axis claimed twice",
           [](Value& p) {
             // Claiming an axis twice is refused with kInvalid at normal size, so the different
             // message here places the check across mappings after the size as well.
             mapping(p, kAim).set("outputs", json::Array{"lx", "ly"});
           },
           kTooLarge},
      },
      [](Value& p) { control(p, kButton).set("badge", std::string(60000, 'x')); });
}

TEST(Predicates, TextSlugOnlyFiniteMatches) {
  EXPECT_TRUE(short_text(Value("x")));
  EXPECT_FALSE(short_text(Value("")));
  EXPECT_FALSE(short_text(Value(1)));
  EXPECT_TRUE(short_text(Value(repeat(kOutsideBmp, 40))));
  EXPECT_FALSE(short_text(Value(repeat(kOutsideBmp, 40) + "x")));

  for (const char* good : {"a", "0", "a-", "0-9-z", "cloud-0123456789abcdef0123456789abcdef01234567"}) {
    EXPECT_TRUE(is_slug(Value(good))) << good;
  }
  EXPECT_TRUE(is_slug(Value(std::string(64, 'a'))));
  for (const std::string& bad : {std::string(""), std::string("-a"), std::string("A"), std::string("a_b"),
                                 std::string("a b"), std::string(65, 'a'), std::string("\xC3\xA9")}) {
    EXPECT_FALSE(is_slug(Value(bad))) << bad;
  }
  EXPECT_FALSE(is_slug(Value(1)));

  EXPECT_TRUE(has_only_keys(Value(json::Object{}), {"a"}));
  EXPECT_TRUE(has_only_keys(json::load_json(R"({"a":1})"), {"a", "b"}));
  EXPECT_FALSE(has_only_keys(json::load_json(R"({"a":1,"c":2})"), {"a", "b"}));
  EXPECT_FALSE(has_only_keys(Value(json::Array{}), {"a"}));

  EXPECT_TRUE(finite(Value(0), 0, 1));
  EXPECT_TRUE(finite(Value(1.0), 0, 1));
  EXPECT_FALSE(finite(Value(1.0000001), 0, 1));
  EXPECT_FALSE(finite(Value(true), 0, 1));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(finite(Value(inf), -inf, inf));

  EXPECT_TRUE(matches_pattern(Value("abc"), "[a-z]+"));
  EXPECT_FALSE(matches_pattern(Value("abc1"), "[a-z]+"));  // whole string, not a prefix
  EXPECT_FALSE(matches_pattern(Value("1abc"), "[a-z]+"));
  EXPECT_FALSE(matches_pattern(Value(1), "[0-9]"));
  EXPECT_TRUE(matches_pattern(Value("inv_misc_1"), "[a-z0-9_]{1,128}"));
}

// ---- Cloud ids -----------------------------------------------------------------------------------

const std::string kAccount = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The profileId has to equal the id of the profile passed alongside it. Both base() and buttons()
// use "demo-pad", so this source fits either of them.
Value source(const std::string& service) {
  return json::Object{
      {"service", service}, {"accountId", kAccount}, {"profileId", "demo-pad"}, {"revision", 3}};
}

TEST(CloudId, DigestOfCanonicalSourceWithEscapedSlashes) {
  // Digest of {"accountId":"…","profileId":"demo-pad","revision":3,"service":"https:\/\/cloud…\/v1"}
  // worked out independently.
  const std::string id = cloud_id(source("https://cloud.example.com/api/v1"), base());
  EXPECT_EQ(id, "cloud-10fb968ba151f36eca0364910a60ee7640dc748a");
  EXPECT_TRUE(is_slug(Value(id)));
  // The id depends on the source alone, whatever else the profile holds.
  Value other = buttons(1, 1);
  EXPECT_EQ(cloud_id(source("https://cloud.example.com/api/v1"), other), id);
  Value later = source("https://cloud.example.com/api/v1");
  later.as_object().set("revision", 4);
  EXPECT_NE(cloud_id(later, base()), id);

  // Non-ASCII characters enter the digest as raw UTF-8, the service exactly as written (letter case,
  // the port's leading zero) and the largest revision in decimal; worked out independently.
  Value wide = source(
      "HTTPS://B\xC3\xBC"
      "cher.example:0443/api/\xC3\xA9");
  wide.as_object().set("revision", kMaxRevision);
  EXPECT_EQ(cloud_id(wide, base()), "cloud-fc5e186674c921eba5be0e7188ef3d8c888e4818");
}

TEST(CloudId, AcceptedServices) {
  // A port is judged by its value, not by its number of digits: "000000000443" is 443 and
  // "0065535" is just within range. An empty port after the colon is accepted too, and so is port
  // 0.
  for (const char* service : {"https://example.com", "HTTPS://Example.com/", "https://example.com:443/api/",
                              "https://example.com:0", "https://example.com:65535",
                              "https://example.com:", "https://example.com:000000000443",
                              "https://example.com:0000000", "https://[::1]:0065535", "https://[::1]:8443/x",
                              "https://[2001:db8::1]", "https://[::ffff:192.0.2.1]",
                              "https://b\xC3\xBC"
                              "cher.example/\xC3\xA9"}) {
    SCOPED_TRACE(service);
    EXPECT_NO_THROW(cloud_id(source(service), base()));
  }
  // Only the authority may not hold "@"; the path may. The length bound is inclusive.
  EXPECT_NO_THROW(cloud_id(source("https://example.com/@team/x@y"), base()));
  const std::string longest = "https://example.com/" + std::string(2048 - 20, 'a');
  ASSERT_EQ(longest.size(), 2048u);
  EXPECT_NO_THROW(cloud_id(source(longest), base()));
}

TEST(CloudId, RefusedSources) {
  // Has no message field because each of these sources must be refused with the same text. The
  // lambda gets the inner object directly, so a source that isn't an object is tested after the
  // loop.
  struct Bad {
    const char* name;
    std::function<void(json::Object&)> mutate;
  };
  const Bad cases[] = {
      {"query", [](json::Object& s) { s.set("service", "https://example.com/?a=1"); }},
      {"fragment", [](json::Object& s) { s.set("service", "https://example.com/#top"); }},
      {"backslash", [](json::Object& s) { s.set("service", "https://example.com\\x"); }},
      {"user name", [](json::Object& s) { s.set("service", "https://user@example.com/"); }},
      {"user and password", [](json::Object& s) { s.set("service", "https://u:p@example.com"); }},
      {"scheme http", [](json::Object& s) { s.set("service", "http://example.com"); }},
      {"no scheme", [](json::Object& s) { s.set("service", "example.com"); }},
      {"no authority", [](json::Object& s) { s.set("service", "https:example.com"); }},
      {"empty host", [](json::Object& s) { s.set("service", "https:///path"); }},
      {"empty host with port", [](json::Object& s) { s.set("service", "https://:443"); }},
      {"space", [](json::Object& s) { s.set("service", "https://example.com/a b"); }},
      {"no-break space",
       [](json::Object& s) {
         // The literal is split because "b" is a hex digit and would otherwise be read as part of
         // the \xA0 escape.
         s.set("service",
               "https://example.com/a\xC2\xA0"
               "b");
       }},
      {"ideographic space", [](json::Object& s) { s.set("service", "https://example.com/\xE3\x80\x80"); }},
      {"next line (U+0085)", [](json::Object& s) { s.set("service", "https://example.com/\xC2\x85"); }},
      {"ogham space", [](json::Object& s) { s.set("service", "https://example.com/\xE1\x9A\x80"); }},
      {"hair space", [](json::Object& s) { s.set("service", "https://example.com/\xE2\x80\x8A"); }},
      {"line separator", [](json::Object& s) { s.set("service", "https://example.com/\xE2\x80\xA8"); }},
      {"tab in the host", [](json::Object& s) { s.set("service", "https://exa\tmple.com/"); }},
      {"user name with port", [](json::Object& s) { s.set("service", "https://u@example.com:443/"); }},
      {"control character", [](json::Object& s) { s.set("service", "https://example.com/\x01"); }},
      {"too long",
       [](json::Object& s) { s.set("service", "https://example.com/" + std::string(2049 - 20, 'a')); }},
      {"service not a string", [](json::Object& s) { s.set("service", 1); }},
      {"upper-case account",
       [](json::Object& s) {
         // Index 10 is the first "a", after the ten digits. Changing only its case keeps the
         // length at 64 and the value the same in hexadecimal, so letter case alone decides.
         std::string a = kAccount;
         a[10] = 'A';
         s.set("accountId", a);
       }},
      {"short account", [](json::Object& s) { s.set("accountId", kAccount.substr(1)); }},
      {"fifth key", [](json::Object& s) { s.set("extra", 1); }},
      {"missing key", [](json::Object& s) { s.erase("revision"); }},
      {"revision 0", [](json::Object& s) { s.set("revision", 0); }},
      {"revision real", [](json::Object& s) { s.set("revision", 1.0); }},
      {"revision beyond", [](json::Object& s) { s.set("revision", 9007199254740992LL); }},
      {"profile id differs", [](json::Object& s) { s.set("profileId", "other"); }},
      {"profile id not a slug", [](json::Object& s) { s.set("profileId", "Demo-pad"); }},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    // This service is accepted when left alone, so the refusal comes from the change made on the
    // next line.
    Value s = source("https://example.com/api");
    c.mutate(s.as_object());
    try {
      cloud_id(s, base());
      ADD_FAILURE() << "accepted";
    } catch (const ProfileError& e) {
      EXPECT_STREQ(e.what(), kInvalid);
    }
  }
  EXPECT_THROW(cloud_id(Value(json::Array{}), base()), ProfileError);
  // Here the source is fine and the profile is a default-constructed Value, which must also end in
  // a ProfileError.
  EXPECT_THROW(cloud_id(source("https://example.com"), Value()), ProfileError);
}

TEST(CloudId, MalformedAuthorityIsAValueErrorOfItsOwn) {
  for (const char* service :
       {"https://example.com:70000", "https://example.com:65536", "https://example.com:8a",
        "https://example.com:0065536", "https://example.com:99999999999999999999", "https://example.com:-1",
        "https://example.com:80:81", "https://[::1", "https://::1]", "https://[zz::1]",
        "https://[1:2:3:4:5:6:7:8:9]", "https://[::1]x", "https://[1::2::3]", "https://[]"}) {
    SCOPED_TRACE(service);
    try {
      cloud_id(source(service), base());
      ADD_FAILURE() << "accepted";
    } catch (const ProfileError& e) {
      // This handler has to come first: if ProfileError is a kind of ValueError, the handler below
      // would catch it too and the distinction would go untested.
      ADD_FAILURE() << "reported as a profile error: " << e.what();
    } catch (const ValueError& e) {
      // Requires some text but leaves the wording free.
      EXPECT_STRNE(e.what(), "");
    }
  }
}

}  // namespace
}  // namespace corvane

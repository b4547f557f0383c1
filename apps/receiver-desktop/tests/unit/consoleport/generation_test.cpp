// The character's profile generated from a snapshot over the built-in ConsolePort profile.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/base/errors.hpp"
#include "receiver/consoleport/consoleport.hpp"
#include "receiver/profiles/profiles.hpp"
#include "support/wow_fixture.hpp"

namespace corvane {
namespace {

using json::Value;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// A single code point of four bytes in UTF-8, so counting bytes, code points or UTF-16 units gives
// three different results.
const std::string kDragon = "\xF0\x9F\x90\x89";  // outside the Basic Multilingual Plane: 2 units

TEST(ShortLabel, CutsAtEightyUtf16Units) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "Unbound"},
      {"Fireball", "Fireball"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(200, 'a'), std::string(80, 'a')},
      {repeat("\xC3\xA9", 81), repeat("\xC3\xA9", 80)},  // two bytes, one unit each
      {repeat(kDragon, 41), repeat(kDragon, 40)},
      {std::string(79, 'a') + kDragon, std::string(79, 'a')},  // the pair would pass 80: stop before it
      {kDragon + std::string(79, 'a'), kDragon + std::string(78, 'a')},
  };
  // 41 dragons are 82 units and are cut to 40, which is 80. With 79 letters in front, a dragon
  // would end at unit 81, so it is dropped whole and the label stays at 79.
  for (const auto& c : cases) EXPECT_EQ(short_label(c.in), c.out) << c.in.size();
}

// ---- make_profile ----------------------------------------------------------------------------------

Value builtin_consoleport() {
  // The tests run on the profiles shipped beside the executable, so a change to the built-in one
  // can change the results here.
  const char* bin = std::getenv("CORVANE_BIN");
  if (!bin) throw std::runtime_error("CORVANE_BIN is not set");
  std::ifstream in(std::filesystem::path(bin) / "BuiltInProfiles.json", std::ios::binary);
  const Value all = json::load_json(std::string(std::istreambuf_iterator<char>(in), {}));
  for (const Value& p : all.as_array()) {
    if (p.find("id")->as_string() == kStandardProfileId) return p;
  }
  throw std::runtime_error("no consoleport-standard built-in");
}

// The pointer leads into the given profile and is valid only while that profile lives unchanged.
// An unknown id gives null, and most callers dereference the result at once, so they must name a
// control the profile has.
const Value* control(const Value& profile, const std::string& id) {
  for (const Value& c : profile.find("controls")->as_array()) {
    if (c.find("id")->as_string() == id) return &c;
  }
  return nullptr;
}

// Gives write access to the first layer of a button, the one without modifiers. The reference
// points into the snapshot, so it must be fetched again once the snapshot is replaced.
json::Object& base_layer(Value& snapshot, std::size_t button) {
  return snapshot.as_object()["consolePortLayout"].as_array()[button].as_object()["layers"].as_array()[0].as_object();
}

// A lookup that answers from a fixed icon (or nothing) and records what it was asked.
struct FakeLookup {
  // Unset means that the lookup finds nothing; the question is still recorded in asked.
  std::optional<std::string> answer = "spell_fire_flamebolt";
  std::vector<std::string> asked;
  // The returned function captures this, so it reads the answer set at the time of the call and
  // must not outlive the object.
  IconSource source() {
    return [this](std::string_view kind, const Value& id) {
      asked.push_back(std::string(kind) + ":" + json::compact_utf8(id));
      return answer;
    };
  }
};

// make reads the members when it is called, so a test first edits snapshot, base or lookup and
// then generates. Every test starts from fresh copies.
struct Generate : ::testing::Test {
  Value base = builtin_consoleport();
  Value snapshot = wow_fixture::snapshot("Hero", "abc", 1700000000);
  FakeLookup lookup;
  Value make() { return make_profile(snapshot, base, lookup.source()); }
};

TEST_F(Generate, IdentityAndName) {
  Value profile = make();
  // The id takes the first 12 bytes of the digest, written as 24 hex digits. The same input
  // therefore gives the same profile id at each sync.
  EXPECT_EQ(profile.find("id")->as_string(), "consoleport-ba7816bf8f01cfea414140de");  // SHA-256 of "abc"
  EXPECT_EQ(profile.find("name")->as_string(), "Hero \u00b7 ConsolePort");
  EXPECT_EQ(profile.find("theme")->as_string(), "consoleport");

  // The whole generated name is cut to 80 units, so a long name still makes a valid profile.
  auto name_for = [&](const std::string& name) {
    snapshot.as_object()["character"].as_object().set("name", name);
    return make().find("name")->as_string();
  };
  // 70 letters leave 10 units, and the suffix up to "Console" fills them: a space, the dot, a
  // space and seven letters.
  EXPECT_EQ(name_for(std::string(70, 'n')), std::string(70, 'n') + " \u00b7 Console");
  // 39 dragons are 78 units, so only the space and the dot still fit. With 40 the limit is reached
  // and nothing of the suffix remains.
  EXPECT_EQ(name_for(repeat(kDragon, 39)), repeat(kDragon, 39) + " \u00b7");
  EXPECT_EQ(name_for(repeat(kDragon, 40)), repeat(kDragon, 40));
}

TEST_F(Generate, LayerRules) {
  const struct {
    const char* name;
    std::string command;
    // When unset, the layer keeps what the fixture gave it and the id below is not used.
    std::optional<std::string> kind;
    long long id;
    std::string label;
    std::optional<std::string> lookup_answer;
    std::string want_label;
    // Unset means that the generated layer and the control must have no icon field at all.
    std::optional<std::string> want_icon;
    // Fixed results need no lookup: a slot without content, auto attack, or a command without a
    // kind. Where a spell or item is asked for, the answer wins over the command's own icon, which
    // is only the fallback.
    bool asks;
  } cases[] = {
      {"action slot", "ACTIONBUTTON7", std::nullopt, 0, "Frostbolt", "x", "Unbound", std::nullopt, false},
      {"multi-bar slot", "MULTIACTIONBAR3BUTTON12", std::nullopt, 0, "Blink", "x", "Unbound", std::nullopt, false},
      {"not quite a slot", "ACTIONBUTTON", std::nullopt, 0, "Odd", "x", "Odd", std::nullopt, false},
      {"slot with a tail", "ACTIONBUTTON7X", std::nullopt, 0, "Odd", "x", "Odd", std::nullopt, false},
      {"slot holding a spell", "ACTIONBUTTON7", "spell", 116, "Frostbolt", "spell_frost_frostbolt02",
       "Frostbolt", "spell_frost_frostbolt02", true},
      {"slot holding an item", "ACTIONBUTTON8", "item", 6948, "Hearthstone", "inv_misc_rune_01", "Hearthstone",
       "inv_misc_rune_01", true},
      {"auto attack", "ACTIONBUTTON1", "spell", 6603, "Attack", "x", "Attack", "ability_meleedamage", false},
      {"item 6603 is no auto attack", "ACTIONBUTTON1", "item", 6603, "Thing", std::nullopt, "Thing", std::nullopt,
       true},
      {"jump", "JUMP", std::nullopt, 0, "Jump", "x", "Jump", "cp_jump", false},
      {"lookup fails: the command's icon", "TARGETNEARESTENEMY", "spell", 5, "Target", std::nullopt, "Target",
       "cp_target", true},
      {"lookup answers: its icon first", "TARGETNEARESTENEMY", "spell", 5, "Target", "ability_x", "Target",
       "ability_x", true},
      {"quick menu", "CLICK ConsolePortQuickMenu:LeftButton", std::nullopt, 0, "QM", "x", "Quick menu", "cp_menu",
       false},
      {"utility ring", "CLICK ConsolePortUtilityToggle:LeftButton", std::nullopt, 0, "UR", "x", "Utility ring",
       std::nullopt, false},
      {"a label that says Unbound", "JUMP", std::nullopt, 0, "Unbound", "x", "Unbound", std::nullopt, false},
      {"a long label", "JUMP", std::nullopt, 0, std::string(200, 'L'), "x", std::string(80, 'L'), "cp_jump", false},
      {"an empty command", "", std::nullopt, 0, "Nothing", "x", "Nothing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Rebuilt for each case, because a kind and id set by an earlier one would otherwise stay in
    // the layer.
    snapshot = wow_fixture::snapshot("Hero", "abc", 1700000000);
    json::Object& layer = base_layer(snapshot, 0);  // PAD1, the control `a`
    layer.set("command", c.command);
    layer.set("label", c.label);
    if (c.kind) {
      layer.set("kind", *c.kind);
      layer.set("id", c.id);
    }
    // The answer is the same for each question of the run, so PAD2's layer gets it too; only
    // PAD1's control is compared.
    lookup.answer = c.lookup_answer;
    lookup.asked.clear();
    const Value profile = make();
    const Value& a = *control(profile, "a");
    // Layers are keyed by their modifiers, and the empty key is the one with none held.
    const Value& generated = *a.find("layers")->find("");
    EXPECT_EQ(generated.find("label")->as_string(), c.want_label) << c.name;
    EXPECT_EQ(a.find("label")->as_string(), c.want_label) << c.name;  // the base layer labels the control
    const Value* icon = generated.find("icon");
    EXPECT_EQ(icon ? std::optional<std::string>(icon->as_string()) : std::nullopt, c.want_icon) << c.name;
    const Value* control_icon = a.find("icon");
    EXPECT_EQ(control_icon ? std::optional<std::string>(control_icon->as_string()) : std::nullopt, c.want_icon)
        << c.name;
    // PAD2's Fireball is asked for in every case; PAD1's layer only where it says.
    const bool asked_for_pad1 = lookup.asked.size() == 2;
    // One question comes from PAD2 alone, two when PAD1's layer asks as well.
    EXPECT_EQ(asked_for_pad1, c.asks) << c.name;
  }
}

TEST_F(Generate, WithoutLookupOnlyFixedIcons) {
  const Value profile = make_profile(snapshot, base);
  // The layer itself is still generated; only its icon is missing.
  EXPECT_EQ(control(profile, "b")->find("layers")->find("")->find("icon"), nullptr);  // Fireball, no lookup
  EXPECT_EQ(control(profile, "a")->find("icon")->as_string(), "cp_jump");
}

TEST_F(Generate, EightLayersPerBoundControl) {
  const Value profile = make();
  const Value& layers = *control(profile, "a")->find("layers");
  ASSERT_EQ(layers.as_object().size(), 8u);
  for (std::string_view m : kModifiers) {
    ASSERT_NE(layers.find(m), nullptr) << m;
    if (!m.empty()) {
      EXPECT_EQ(layers.find(m)->find("label")->as_string(), "Unbound");  // the fixture's slots
    }
  }
  EXPECT_EQ(lookup.asked, std::vector<std::string>{"spell:133"});
}

TEST_F(Generate, UnboundControlsAndWhatStaysOfTheBase) {
  // A generated profile as the base of the next sync, whose snapshot no longer binds PADBACK.
  json::Array& buttons = snapshot.as_object()["consolePortLayout"].as_array();
  // Bound only for the first sync. The array is a reference into snapshot, so make sees the
  // additions at once.
  buttons.push_back(wow_fixture::button("PADBACK", "Map", "TOGGLEWORLDMAP"));
  buttons.push_back(wow_fixture::button("PADFORWARD", "Menu", "TOGGLEGAMEMENU"));
  Value first = make();
  ASSERT_NE(control(first, "back")->find("layers"), nullptr);
  EXPECT_EQ(control(first, "back")->find("icon")->as_string(), "cp_map");
  // `start` loses its badge, so unbound it shows its output's name.
  for (Value& c : first.as_object()["controls"].as_array()) {
    // Erases a field inside the control and leaves the array alone, so the loop over the controls
    // stays valid.
    if (c.find("id")->as_string() == "start") c.as_object().erase("badge");
  }
  // Takes off the two buttons added above, so the fixture's own bindings are left.
  buttons.pop_back();
  buttons.pop_back();
  // Called directly because make would use the built-in base, where neither control has old layers
  // to clean up.
  const Value second = make_profile(snapshot, first, lookup.source());
  const Value& back = *control(second, "back");
  EXPECT_EQ(back.find("layers"), nullptr);
  EXPECT_EQ(back.find("icon"), nullptr);
  // The old label "Map" must not survive the lost binding; the badge takes its place.
  EXPECT_EQ(back.find("label")->as_string(), back.find("badge")->as_string());
  EXPECT_EQ(control(second, "start")->find("label")->as_string(), "START");
  // A control that never had layers keeps its label; sticks, frames, colours and mappings stay.
  EXPECT_EQ(*control(second, "x")->find("label"), *control(base, "x")->find("label"));
  EXPECT_EQ(*control(second, "left-stick"), *control(base, "left-stick"));
  EXPECT_EQ(*control(second, "a")->find("frame"), *control(base, "a")->find("frame"));
  EXPECT_EQ(*second.find("mappings"), *base.find("mappings"));
  // Validation returns the profile unchanged, so what the generator writes is already in the form
  // that validation produces.
  EXPECT_EQ(validate_profile(second), second);
}

TEST_F(Generate, ModifiersFromTheGameSettings) {
  // A reference into snapshot; the settings changed below apply to the next make, and those not
  // set again keep their last value.
  json::Object& cvars = snapshot.as_object()["modifiers"].as_object();
  cvars.set("GamePadEmulateShift", "PADLTRIGGER");
  cvars.set("GamePadEmulateCtrl", "NONE");
  cvars.set("GamePadEmulateAlt", "PADSYSTEM");
  // The game's button names become the profile's control ids, such as PADLTRIGGER to lt and
  // PADSYSTEM to guide.
  EXPECT_EQ(*make().find("modifiers"), Value(json::Object{{"shift", "lt"}, {"ctrl", "none"}, {"alt", "guide"}}));
  cvars.set("GamePadEmulateShift", "none");
  cvars.set("GamePadEmulateAlt", "nOnE");
  // The word for no button is recognised in any mix of upper and lower case.
  EXPECT_EQ(*make().find("modifiers"), Value(json::Object{{"shift", "none"}, {"ctrl", "none"}, {"alt", "none"}}));
}

TEST_F(Generate, BaseMustBeAConsolePortProfile) {
  // Turns the outcome into text that can be compared; "ok" stands for no exception, so a base
  // accepted by mistake fails the comparison. Other exception types pass through and fail the
  // test.
  auto failure = [&] {
    try {
      make();
      return std::string("ok");
    } catch (const ProfileError& e) {
      return std::string(e.what());
    }
  };
  base.as_object().erase("theme");
  EXPECT_EQ(failure(), kNotConsolePortBase);
  // Restored first, so that the wrong schema version is the only defect and its own message is the
  // one reported.
  base = builtin_consoleport();
  base.as_object().set("schemaVersion", 2);
  EXPECT_EQ(failure(), kInvalidProfile);
}

}  // namespace
}  // namespace corvane

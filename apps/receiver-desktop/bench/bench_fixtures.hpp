// Data shared by the benchmarks and tools: controller profiles and stores of realistic shape, from
// a typical one (the built-ins and a few generated characters) to the largest the store accepts.
#pragma once

#include <cstddef>
#include <string>

#include "receiver/base/json.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "receiver/profiles/profiles.hpp"

namespace corvane::bench {

// A profile of `controls` controls (2 sticks, 2 triggers, the rest buttons) laid out on a grid,
// with a colour, icon and badge on each and a layer for `layers` modifier states whose labels are
// `label_length` characters long. The shape of a generated ConsolePort character profile.
inline json::Value profile(const std::string& id, int controls, int layers, std::size_t label_length) {
  json::Array list;
  json::Array mappings;
  for (int i = 0; i < controls; ++i) {
    const std::string cid = "c" + std::to_string(i);
    const char* type = i < 2 ? "stick" : i < 4 ? "trigger" : "button";
    const double x = (i % 8) * 0.12;
    const double y = (i / 8) * 0.12;
    json::Object control{{"id", cid},
                         {"type", type},
                         {"label", "Spell " + std::to_string(i)},
                         {"frame", json::Object{{"x", x}, {"y", y}, {"width", 0.1}, {"height", 0.1}}},
                         {"color", "#33AAFF"},
                         {"icon", "spell_nature_" + std::to_string(i)},
                         {"badge", "B" + std::to_string(i)}};
    if (layers > 0) {
      json::Object layer_set;
      for (int m = 0; m < layers && m < static_cast<int>(kModifiers.size()); ++m) {
        std::string label = std::string(kModifiers[static_cast<std::size_t>(m)]) + "Ability ";
        label.resize(label_length, 'x');
        layer_set.set(std::string(kModifiers[static_cast<std::size_t>(m)]),
                      json::Object{{"label", label}, {"icon", "ability_" + std::to_string(i * 8 + m)}});
      }
      control.set("layers", std::move(layer_set));
    }
    list.push_back(std::move(control));

    json::Object mapping{{"controlId", cid}};
    if (i == 0) {
      mapping.set("outputs", json::Array{"lx", "ly"});
      mapping.set("deadzone", 0.12);
      mapping.set("sensitivity", 1.25);
    } else if (i == 1) {
      mapping.set("outputs", json::Array{"rx", "ry"});
      mapping.set("invertY", true);
    } else if (i < 4) {
      mapping.set("outputs", json::Array{i == 2 ? "lt" : "rt"});
    } else {
      mapping.set("outputs",
                  json::Array{std::string(kButtons[static_cast<std::size_t>(i) % kButtons.size()])});
    }
    mappings.push_back(std::move(mapping));
  }
  return json::Object{{"schemaVersion", 1},
                      {"id", id},
                      {"name", "Character " + id},
                      {"theme", "consoleport"},
                      {"modifiers", json::Object{{"shift", "lt"}, {"ctrl", "rt"}, {"alt", "none"}}},
                      {"controls", std::move(list)},
                      {"mappings", std::move(mappings)}};
}

// A ConsolePort character as the sync makes it: 19 controls, four modifier layers.
inline json::Value typical_profile(const std::string& id) { return profile(id, 19, 4, 16); }

// A store of `count` saved profiles made by `make(i)`, the first one active, in store.json's form.
template <class Make>
json::Value store_of(int count, Make make) {
  json::Array entries;
  json::Value active;
  for (int i = 0; i < count; ++i) {
    json::Value p = make(i);
    if (i == 0) active = json::Object{{"revision", 7}, {"profileRevision", 3}, {"profile", p}};
    entries.push_back(json::Object{{"revision", i == 0 ? 3 : 1}, {"profile", std::move(p)}});
  }
  return json::Object{{"version", 1}, {"profiles", std::move(entries)}, {"active", std::move(active)}};
}

// store.json's bytes: the form the store writes (sorted keys, ", " and ": ", ASCII).
inline std::string store_text(const json::Value& store) { return json::sorted_ascii(store); }

// Five ConsolePort characters, the first active: a player's usual store.
inline json::Value typical_store() {
  return store_of(5, [](int i) { return typical_profile("character-" + std::to_string(i)); });
}

// 256 profiles of 64 controls with four modifier layers, labels as long as keeps store.json within
// its 8 MiB limit: about the largest store the receiver reads.
inline json::Value largest_store() {
  const auto make = [](std::size_t label) {
    return store_of(static_cast<int>(kMaxSavedProfiles),
                    [label](int i) { return profile("large-" + std::to_string(i), 64, 4, label); });
  };
  // The size grows linearly with the label length: extrapolate, then step back until it fits.
  const double one = static_cast<double>(store_text(make(1)).size());
  const double per_char = static_cast<double>(store_text(make(2)).size()) - one;
  auto label = static_cast<std::size_t>((static_cast<double>(kStoreByteLimit) - one) / per_char) + 1;
  if (label > 80) label = 80;
  for (;; --label) {
    json::Value store = make(label);
    if (store_text(store).size() <= kStoreByteLimit || label == 1) return store;
  }
}


}  // namespace corvane::bench

// The profile schema and the strict-input toolkit shared by every parser of outside input.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "receiver/base/json.hpp"
#include "receiver/output/state.hpp"

namespace corvane {

inline constexpr std::array<std::string_view, 15> kButtons = {
    "a", "b", "x", "y", "lb", "rb", "back", "start", "ls", "rs", "up", "down", "left", "right", "guide"};
inline constexpr std::array<std::string_view, 4> kAxes = {"lx", "ly", "rx", "ry"};
inline constexpr std::array<std::string_view, 2> kTriggers = {"lt", "rt"};
inline constexpr std::array<std::string_view, 8> kModifiers = {
    "", "ALT-", "CTRL-", "SHIFT-", "ALT-CTRL-", "ALT-SHIFT-", "CTRL-SHIFT-", "ALT-CTRL-SHIFT-"};

inline constexpr const char* kInvalidProfile = "Invalid controller profile.";

// Raises ProfileError(message) unless `condition` holds.
void require(bool condition, const char* message = kInvalidProfile);
void require(bool condition, const std::string& message);

// Predicates.
bool has_only_keys(const json::Value& value, std::initializer_list<std::string_view> keys);
bool short_text(const json::Value& value);  // 1..80 UTF-16 code units
bool matches_pattern(const json::Value& value, const std::string& pattern);  // whole-string ECMAScript regex
bool is_slug(const json::Value& value);
bool finite(const json::Value& value, double minimum, double maximum);

// Checks a profile and returns an independent copy; ProfileError on the first broken rule.
json::Value validate_profile(const json::Value& profile);

// Checks a cloud source against its profile and returns "cloud-" + 40 hex digits.
std::string cloud_id(const json::Value& source, const json::Value& profile);

}  // namespace corvane

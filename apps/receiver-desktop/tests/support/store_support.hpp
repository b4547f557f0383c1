// Small fixtures for the profile-store tests and their helper programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/base/json.hpp"
#include "support/scratch_files.hpp"

namespace corvane::store_test {

// A fresh directory under the system's temporary directory, removed with everything in it.
struct TempDir : testing::ScratchDir {
  TempDir() : ScratchDir("corvane-store") {}
};

// A valid profile with one button (frame 0, 0, 1, 1 written as integers) mapped to `a`.
json::Value button_profile(std::string_view id, std::string_view label = "Button", bool consoleport = false);

// A valid cloud source for a cloud profile named `profile_id`.
json::Value cloud_source(std::string_view profile_id, std::int64_t revision = 1,
                         std::string_view service = "https://cloud.example.test/api");

// Writes the profiles as a built-in file in `directory` and returns its path.
std::filesystem::path write_builtins(const std::filesystem::path& directory, const json::Array& profiles);

// Whole-file read and write helpers.
std::string slurp(const std::filesystem::path& path);
void spill(const std::filesystem::path& path, std::string_view bytes);

// A helper program built beside the running test executable.
std::filesystem::path tool_path(std::string_view name);

// A helper program running as a child process, its standard output on a pipe.
struct Child {
  int pid = -1;
  int out = -1;  // read end of the child's standard output
};
Child spawn(const std::filesystem::path& program, const std::vector<std::string>& args);
// One line of the child's output without its newline; empty at end of output.
std::string read_line(const Child& child);
// Everything the child still writes, up to its end of output.
std::string read_rest(const Child& child);
// Waits for the child and returns its wait status; closes the pipe.
int wait_for(Child& child);

// The same value with the members of every object in reverse order.
json::Value reversed(const json::Value& value);

}  // namespace corvane::store_test

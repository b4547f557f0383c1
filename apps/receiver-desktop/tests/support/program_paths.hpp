// The paths an end-to-end gtest program is given: "--name PATH" for each name, after gtest's own
// options are taken out.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

namespace corvane::testing {

// Fills each target from its option; prints `usage` and returns false when one is missing.
inline bool program_paths(int& argc, char** argv, std::initializer_list<std::pair<const char*, std::string*>> options,
                          const char* usage) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i)
    for (const auto& [name, target] : options)
      if (std::string(argv[i]) == name) *target = argv[i + 1];
  for (const auto& [name, target] : options) {
    if (target->empty()) {
      std::fprintf(stderr, "usage: %s\n", usage);
      return false;
    }
  }
  return true;
}

}  // namespace corvane::testing

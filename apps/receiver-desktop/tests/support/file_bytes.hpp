// Whole-file reads and writes for tests, on every system.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace corvane::testing {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Only a failed open throws; an empty file opens normally and gives "".
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // A failed open also leaves the stream in a failed state, so this one check after the insertion
  // covers both the open and the write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace corvane::testing

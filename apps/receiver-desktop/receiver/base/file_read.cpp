#include "receiver/base/file_read.hpp"

#include <algorithm>

namespace corvane {

std::string read_up_to(const std::filesystem::path& path, std::size_t max_bytes) {
  SharedReadFile file(path);
  std::string data;
  char buffer[65536];
  // In pieces, so that a large bound costs nothing up front.
  while (data.size() < max_bytes) {
    const std::size_t got = file.read(buffer, std::min(sizeof buffer, max_bytes - data.size()));
    if (got == 0) break;
    data.append(buffer, got);
  }
  return data;
}

}  // namespace corvane

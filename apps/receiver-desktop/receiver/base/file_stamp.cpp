#include <algorithm>

#include "receiver/base/errors.hpp"
#include "receiver/base/file_stamp.hpp"
#include "receiver/base/file_stamp_platform.hpp"

namespace corvane::platform {

std::string read_sized(std::size_t expected, std::size_t limit,
                       const std::function<std::size_t(char* buffer, std::size_t room)>& read_some) {
  // The largest limit means no bound, and adding one to it would wrap to zero.
  const std::size_t want = limit == static_cast<std::size_t>(-1) ? limit : limit + 1;
  // With 10 bytes expected and a limit of 100, 11 are allocated: the data fills 10, and the next
  // read returns 0 into the spare byte.
  std::string bytes(expected < want ? expected + 1 : want, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled >= want) break;
      bytes.resize(std::min(want, filled + 65536));  // grew past its stamp: read on
    }
    const std::size_t n = read_some(bytes.data() + filled, bytes.size() - filled);
    if (n == 0) break;
    filled += n;
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace corvane::platform

namespace corvane {

FileContent bounded_read(const std::filesystem::path& path, std::size_t limit, Links links) {
  SharedFile file(path, links);
  FileContent content{file.stamp(), {}};
  content.bytes = platform::read_sized(static_cast<std::size_t>(content.stamp.size), limit,
                                       [&](char* buffer, std::size_t room) { return file.read(buffer, room); });
  if (content.bytes.size() > limit) throw ProfileError(kFileTooLarge);
  return content;
}

}  // namespace corvane

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "receiver/base/errors.hpp"
#include "receiver/base/file_stamp.hpp"
#include "support/scratch_files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_bytes;

TEST(BoundedRead, ReadsUpToTheLimitExactly) {
  ScratchDir dir;
  const std::string content = std::string("{\"a\":\0\xFF}", 8) + std::string(100000, 'z');
  write_bytes(dir / "exact", content);
  EXPECT_EQ(bounded_read(dir / "exact", content.size()).bytes, content);
  EXPECT_EQ(bounded_read(dir / "exact", content.size() + 1000).bytes, content);
  try {
    bounded_read(dir / "exact", content.size() - 1);
    FAIL() << "read past the limit";
  } catch (const ProfileError& e) {
    EXPECT_STREQ(e.what(), "File exceeds its size limit.");
  }
  write_bytes(dir / "empty", "");
  write_bytes(dir / "one", "x");
  EXPECT_EQ(bounded_read(dir / "empty", 0).bytes, "");
  EXPECT_THROW(bounded_read(dir / "one", 0), ProfileError);
}

TEST(BoundedRead, TheStampIsThatOfTheFileRead) {
  ScratchDir dir;
  write_bytes(dir / "f", "12345");
  const FileContent content = bounded_read(dir / "f", 100);
  EXPECT_EQ(content.stamp.size, 5u);
  EXPECT_EQ(content.stamp, file_stamp(dir / "f"));
}

// Whatever stands at the path instead of a regular file, the read ends at once with an operating
// system failure: no wait for a writer, no endless device, never a profile error.
TEST(BoundedRead, AnythingButARegularFileIsRefusedWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<fs::path(const ScratchDir&)> arrange;
    Links links;
    std::errc code;
  };
  const std::vector<Case> cases = {
      {"a FIFO with no writer",
       [](const ScratchDir& d) {
         ::mkfifo((d / "CorvaneBridge.lua").c_str(), 0600);
         return d / "CorvaneBridge.lua";
       },
       Links::follow, std::errc::invalid_argument},
      {"a character device", [](const ScratchDir&) { return fs::path("/dev/zero"); }, Links::follow,
       std::errc::invalid_argument},
      {"a link to a character device",
       [](const ScratchDir& d) {
         fs::create_symlink("/dev/urandom", d / "store.json");
         return d / "store.json";
       },
       Links::follow, std::errc::invalid_argument},
      {"a directory",
       [](const ScratchDir& d) {
         fs::create_directory(d / "settings.json");
         return d / "settings.json";
       },
       Links::follow, std::errc::invalid_argument},
      {"a link where links are refused",
       [](const ScratchDir& d) {
         write_bytes(d / "real", "{}");
         fs::create_symlink(d / "real", d / "oauth-callback.json");
         return d / "oauth-callback.json";
       },
       Links::refuse, std::errc::too_many_symbolic_link_levels},
      {"nothing", [](const ScratchDir& d) { return d / "missing.json"; }, Links::follow,
       std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path path = c.arrange(dir);
    try {
      bounded_read(path, 1024, c.links);
      ADD_FAILURE() << "read";
    } catch (const ProfileError& e) {
      ADD_FAILURE() << "reported as a profile error: " << e.what();
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(c.code)) << e.what();
    }
  }
}

TEST(BoundedRead, ALinkToARegularFileIsFollowedUnlessRefused) {
  ScratchDir dir;
  write_bytes(dir / "real", "{\"v\": 1}");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(bounded_read(dir / "link", 100).bytes, "{\"v\": 1}");
  EXPECT_THROW(bounded_read(dir / "link", 100, Links::refuse), std::system_error);
  EXPECT_EQ(bounded_read(dir / "real", 100, Links::refuse).bytes, "{\"v\": 1}");
}

// The file read once, then swapped for a FIFO that a writer holds open and never writes to: the
// second read must not wait for it.
TEST(BoundedRead, AFifoSwappedInBetweenTwoReadsIsRefused) {
  ScratchDir dir;
  const fs::path file = dir / "CorvaneBridge.lua";
  write_bytes(file, "CorvaneBridgeDB = {}");
  EXPECT_EQ(bounded_read(file, 100, Links::refuse).bytes, "CorvaneBridgeDB = {}");
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer_end = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(reader_end, 0);
  ASSERT_GE(writer_end, 0);
  fs::rename(fifo, file);
  EXPECT_THROW(bounded_read(file, 100, Links::refuse), std::system_error);
  EXPECT_THROW(bounded_read(file, 100), std::system_error);
  ::close(writer_end);
  ::close(reader_end);
}

}  // namespace
}  // namespace corvane

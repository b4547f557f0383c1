// The default browser on Linux: xdg-open from the search path, started without a shell.
#include "receiver/cloud/system.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/scratch_files.hpp"

namespace corvane {
namespace {

// PATH holding only a stand-in xdg-open that records its arguments and exits with `status`.
class FakeXdgOpen {
 public:
  explicit FakeXdgOpen(int status) {
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    const auto script = dir_ / "xdg-open";
    testing::write_bytes(script, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + (dir_ / "args").string() + "'\nexit " +
                                     std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0700);
    setenv("PATH", dir_.path().c_str(), 1);
  }
  ~FakeXdgOpen() { setenv("PATH", saved_.c_str(), 1); }
  std::string arguments() const {
    return std::filesystem::exists(dir_ / "args") ? testing::read_bytes(dir_ / "args") : "(not started)";
  }

 private:
  testing::ScratchDir dir_{"corvane-browser"};
  std::string saved_;
};

TEST(DefaultBrowser, XdgOpenFromThePathAndItsExitStatus) {
  const std::string url = "https://service.test/api/auth/oauth2/authorize?state=a b&x=$(id)";
  {
    FakeXdgOpen browser(0);
    EXPECT_TRUE(open_default_browser(url));
    EXPECT_EQ(browser.arguments(), url + "|");  // one argument, no shell in between
  }
  {
    FakeXdgOpen browser(3);
    EXPECT_FALSE(open_default_browser(url));
  }
  {
    FakeXdgOpen browser(0);
    EXPECT_FALSE(open_default_browser("file:///etc/passwd"));
    EXPECT_FALSE(open_default_browser("http://service.test/"));
    EXPECT_EQ(browser.arguments(), "(not started)");
  }
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  testing::ScratchDir empty("corvane-no-browser");
  setenv("PATH", empty.path().c_str(), 1);
  EXPECT_FALSE(open_default_browser(url));
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace corvane

#include "receiver/output/output_linux.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "receiver/base/errors.hpp"

namespace corvane {
namespace {

const State HELD{.buttons = 1, .lx = -0.25, .ly = 0.5, .rx = 0.75, .ry = -1, .lt = 0.25, .rt = 0.75};

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// What reaches the descriptor is the kernel's own record layout, frame for frame.
TEST(LinuxOutput, FrameReachesTheDescriptorAsInputEvents) {
  Pipe pipe;
  const auto frame = pad_frame(HELD);
  LinuxOutput::write_frame(pipe.write, frame);
  ::close(pipe.write);
  // With the only write end closed, the read loop ends at n == 0; -1 keeps the destructor from
  // closing that descriptor number again.
  pipe.write = -1;
  // One slot more than the 20 expected, so an overlong frame shows up in the size check.
  input_event events[21];
  std::size_t got = 0;
  for (;;) {
    const auto n = ::read(pipe.read, reinterpret_cast<char*>(events) + got, sizeof events - got);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(got, 20 * sizeof(input_event));
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(events[i].type, frame[i].type) << i;
    EXPECT_EQ(events[i].code, frame[i].code) << i;
    EXPECT_EQ(events[i].value, frame[i].value) << i;
  }
  EXPECT_EQ(events[0].code, BTN_SOUTH);
  EXPECT_EQ(events[0].value, 1);
  EXPECT_EQ(events[12].code, ABS_Y);
  // HELD.ly is 0.5, a stick value of 16384; the event carries it with the sign flipped.
  EXPECT_EQ(events[12].value, -16384);
  EXPECT_EQ(events[19].type, EV_SYN);
}

TEST(LinuxOutput, FailedWriteIsAnOsError) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  ::close(pipe.read);
  pipe.read = -1;
  try {
    LinuxOutput::write_frame(pipe.write, pad_frame(kNeutralState));
    FAIL() << "writing into a closed pipe succeeded";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code().value(), EPIPE);
  }
}

// Each way the device cannot be created ends as the one start-up failure, with the cause kept.
TEST(LinuxOutput, UnusableNodeIsReportedAsUnavailable) {
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-uinput-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plain-file") << "not a uinput node";
  struct Case {
    std::string path;
    int cause;
  };
  // Opening a directory for writing gives EISDIR, while a plain file opens and only fails at the
  // device ioctl, with ENOTTY.
  for (const auto& c : {Case{(dir / "missing").string(), ENOENT}, Case{dir.string(), EISDIR},
                        Case{(dir / "plain-file").string(), ENOTTY}}) {
    SCOPED_TRACE(c.path);
    try {
      linux_output_at(c.path);
      ADD_FAILURE() << "a backend was created";
    } catch (const RuntimeFailure& e) {
      EXPECT_STREQ(e.what(),
                   "Native gamepad unavailable. Check ViGEmBus on Windows or /dev/uinput access on Linux.");
      try {
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause";
      } catch (const OsError& cause) {
        EXPECT_EQ(cause.code().value(), c.cause) << cause.what();
      }
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane

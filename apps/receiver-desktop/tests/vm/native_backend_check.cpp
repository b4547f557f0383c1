// The Linux backend against a real kernel: the pad is created through uinput and read back the way
// games and the gamepad probe see it, through its evdev event device. Runs as root inside the VM.
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bitset>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "receiver/output/output_linux.hpp"

namespace corvane {
namespace {

const State HELD{.buttons = 1, .lx = -0.25, .ly = 0.5, .rx = 0.75, .ry = -1, .lt = 0.25, .rt = 0.75};

// Expected readings, written out by hand from the device's key and axis tables.
struct Reading {
  const char* name;
  State state;
  // The complete set of pressed keys, compared for equality, so an extra key fails just as a
  // missing one does.
  std::set<int> keys;
  std::map<int, int> axes;  // axes not listed read 0
};

const std::vector<Reading> READINGS = {
    {"neutral", kNeutralState, {}, {}},
    {"held state",
     HELD,
     {BTN_SOUTH},
     {{ABS_X, -8192}, {ABS_Y, -16384}, {ABS_RX, 24575}, {ABS_RY, 32767}, {ABS_Z, 64}, {ABS_RZ, 191}}},
    {"neutral again", kNeutralState, {}, {}},
    {"d-pad up and left", State{.buttons = (1 << 10) | (1 << 12)}, {}, {{ABS_HAT0X, -1}, {ABS_HAT0Y, -1}}},
    {"d-pad down and right", State{.buttons = (1 << 11) | (1 << 13)}, {}, {{ABS_HAT0X, 1}, {ABS_HAT0Y, 1}}},
    {"d-pad up and down", State{.buttons = (1 << 10) | (1 << 11)}, {}, {}},
    {"d-pad up, down and left", State{.buttons = (1 << 10) | (1 << 11) | (1 << 12)}, {}, {{ABS_HAT0X, -1}}},
    {"left Y full up", State{.ly = 1}, {}, {{ABS_Y, -32768}}},
    {"left Y full down", State{.ly = -1}, {}, {{ABS_Y, 32767}}},
    {"left Y centred", State{.ly = 0}, {}, {}},
    {"right Y full up", State{.ry = 1}, {}, {{ABS_RY, -32768}}},
    {"X button", State{.buttons = 1 << 2}, {BTN_X}, {}},
    {"Y button", State{.buttons = 1 << 3}, {BTN_Y}, {}},
    {"Back, Start, Guide and both stick presses",
     State{.buttons = (1 << 6) | (1 << 7) | (1 << 8) | (1 << 9) | (1 << 14)},
     {BTN_SELECT, BTN_START, BTN_THUMBL, BTN_THUMBR, BTN_MODE},
     {}},
    {"shoulders, B and full triggers",
     State{.buttons = (1 << 1) | (1 << 4) | (1 << 5), .lt = 1, .rt = 1},
     {BTN_EAST, BTN_TL, BTN_TR},
     {{ABS_Z, 255}, {ABS_RZ, 255}}},
    {"neutral at the end", kNeutralState, {}, {}},
};

// Serves both as the exact set of axes the device may advertise and as the list read back after
// each state. A new axis needs an entry here and in the ranges of the identity test.
const std::vector<int> AXES = {ABS_X, ABS_Y, ABS_RX, ABS_RY, ABS_Z, ABS_RZ, ABS_HAT0X, ABS_HAT0Y};

// Owns a read-only descriptor on the event device. A failed open leaves it negative, so tests
// check fd() before using the other methods. Non-blocking mode is what lets drain() stop at an
// empty queue instead of waiting for input.
class EventDevice {
 public:
  explicit EventDevice(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~EventDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // Everything queued so far (must be read before EVIOCGKEY, which drops queued key events).
  std::vector<input_event> drain() const {
    std::vector<input_event> events;
    input_event buffer[64];
    for (;;) {
      const auto n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      // evdev hands out whole events, so the byte count divides evenly. The cast keeps the
      // division signed, like n itself.
      events.insert(events.end(), buffer, buffer + n / static_cast<long>(sizeof(input_event)));
    }
    return events;
  }
  // Asks the kernel for the current key state instead of replaying events, so the result does not
  // depend on what was queued or already drained.
  std::set<int> pressed() const {
    std::bitset<KEY_CNT> bits;
    unsigned char raw[KEY_CNT / 8 + 1] = {};
    if (::ioctl(fd_, EVIOCGKEY(sizeof raw), raw) < 0) ADD_FAILURE() << "EVIOCGKEY: " << errno;
    std::set<int> keys;
    // The kernel fills one bit per key code, lowest bit first: BTN_SOUTH is 304, so it sits in
    // byte 38, bit 0.
    for (int code = 0; code < KEY_CNT; ++code)
      if (raw[code / 8] & (1 << (code % 8))) keys.insert(code);
    return keys;
  }
  input_absinfo abs(int code) const {
    input_absinfo info{};
    if (::ioctl(fd_, EVIOCGABS(code), &info) < 0) ADD_FAILURE() << "EVIOCGABS " << code << ": " << errno;
    return info;
  }
  // Lists the codes the device advertises for an event type, with count as the exclusive upper
  // bound. Type 0 is special: it returns the supported event types themselves.
  std::set<int> supported(int type, int count) const {
    std::vector<unsigned char> raw(static_cast<std::size_t>(count / 8 + 1));
    if (::ioctl(fd_, EVIOCGBIT(type, raw.size()), raw.data()) < 0) ADD_FAILURE() << "EVIOCGBIT " << type;
    std::set<int> codes;
    for (int code = 0; code < count; ++code)
      if (raw[static_cast<std::size_t>(code / 8)] & (1 << (code % 8))) codes.insert(code);
    return codes;
  }

 private:
  int fd_;
};

TEST(NativeBackend, DeviceHasTheXbox360Identity) {
  LinuxOutput out;
  const auto path = out.event_device();
  ASSERT_TRUE(path) << "no event device for " << out.sysname();
  EventDevice dev(*path);
  ASSERT_GE(dev.fd(), 0) << *path;

  // The last byte is withheld from the kernel and stays zero, so the name is terminated even if it
  // gets cut off.
  char name[128] = {};
  ASSERT_GE(::ioctl(dev.fd(), EVIOCGNAME(sizeof name - 1), name), 0);
  EXPECT_STREQ(name, "Corvane Xbox Controller");
  input_id id{};
  ASSERT_GE(::ioctl(dev.fd(), EVIOCGID, &id), 0);
  EXPECT_EQ(id.bustype, BUS_USB);
  EXPECT_EQ(id.vendor, 0x045E);
  EXPECT_EQ(id.product, 0x028E);
  EXPECT_EQ(id.version, 0x0110);

  // These comparisons are exact, so advertising any additional event type, key or axis fails the
  // test too.
  EXPECT_EQ(dev.supported(0, EV_CNT), (std::set<int>{EV_SYN, EV_KEY, EV_ABS}));
  EXPECT_EQ(dev.supported(EV_KEY, KEY_CNT),
            (std::set<int>{BTN_SOUTH, BTN_EAST, BTN_X, BTN_Y, BTN_TL, BTN_TR, BTN_SELECT, BTN_START, BTN_MODE,
                           BTN_THUMBL, BTN_THUMBR}));
  EXPECT_EQ(dev.supported(EV_ABS, ABS_CNT), std::set<int>(AXES.begin(), AXES.end()));
  const std::map<int, std::pair<int, int>> ranges = {{ABS_X, {-32768, 32767}},  {ABS_Y, {-32768, 32767}},
                                                     {ABS_RX, {-32768, 32767}}, {ABS_RY, {-32768, 32767}},
                                                     {ABS_Z, {0, 255}},         {ABS_RZ, {0, 255}},
                                                     {ABS_HAT0X, {-1, 1}},      {ABS_HAT0Y, {-1, 1}}};
  // Nothing has been written yet, so a value of 0 on each axis also shows that a new pad starts at
  // rest.
  for (const auto& [code, range] : ranges) {
    const auto info = dev.abs(code);
    EXPECT_EQ(info.minimum, range.first) << code;
    EXPECT_EQ(info.maximum, range.second) << code;
    EXPECT_EQ(info.value, 0) << code;
    EXPECT_EQ(info.fuzz, 0) << code;
    EXPECT_EQ(info.flat, 0) << code;
    EXPECT_EQ(info.resolution, 0) << code;
  }
  out.close();
}

TEST(NativeBackend, EveryStateReadsBackFromTheEventDevice) {
  LinuxOutput out;
  const auto path = out.event_device();
  ASSERT_TRUE(path);
  EventDevice dev(*path);
  ASSERT_GE(dev.fd(), 0);
  for (const auto& r : READINGS) {
    SCOPED_TRACE(r.name);
    out.write(r.state);
    // The events are discarded because the checks below query the current state; emptying the
    // queue keeps it from filling up over the rows.
    dev.drain();
    EXPECT_EQ(dev.pressed(), r.keys);
    for (const int code : AXES) {
      // An axis missing from the row must read 0, which catches values left over from the previous
      // row.
      const auto expected = r.axes.count(code) ? r.axes.at(code) : 0;
      EXPECT_EQ(dev.abs(code).value, expected) << "axis " << code;
    }
  }
  out.close();
}

// A reader sees one state change as one frame: only the controls that changed, then SYN_REPORT.
TEST(NativeBackend, ChangesArriveAsOneFrame) {
  LinuxOutput out;
  const auto path = out.event_device();
  ASSERT_TRUE(path);
  EventDevice dev(*path);
  ASSERT_GE(dev.fd(), 0);
  // Clears anything queued since the open, so the next drain holds only what the write of HELD
  // produced.
  dev.drain();
  out.write(HELD);
  auto events = dev.drain();
  std::map<std::pair<int, int>, int> seen;
  ASSERT_FALSE(events.empty());
  // Stops before the last event, which is checked separately as the closing SYN_REPORT. Writing
  // the bound as i + 1 avoids unsigned wraparound.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_NE(events[i].type, EV_SYN) << "a frame boundary inside one write";
    seen[{events[i].type, events[i].code}] = events[i].value;
  }
  EXPECT_EQ(events.back().type, EV_SYN);
  EXPECT_EQ(events.back().code, SYN_REPORT);
  // The hat axes are absent because HELD leaves them at 0, and evdev reports only values that
  // change.
  const std::map<std::pair<int, int>, int> expected = {{{EV_KEY, BTN_SOUTH}, 1},  {{EV_ABS, ABS_X}, -8192},
                                                       {{EV_ABS, ABS_Y}, -16384}, {{EV_ABS, ABS_RX}, 24575},
                                                       {{EV_ABS, ABS_RY}, 32767}, {{EV_ABS, ABS_Z}, 64},
                                                       {{EV_ABS, ABS_RZ}, 191}};
  EXPECT_EQ(seen, expected);

  out.write(HELD);  // nothing changed: the kernel passes nothing on
  EXPECT_TRUE(dev.drain().empty());
  out.close();
}

TEST(NativeBackend, CloseRemovesTheDevice) {
  auto backend = native_output();
  auto* out = dynamic_cast<LinuxOutput*>(backend.get());
  ASSERT_NE(out, nullptr);
  // The name and path are taken while the device exists, since event_device() yields nothing after
  // close.
  const auto sysname = out->sysname();
  const auto path = out->event_device();
  ASSERT_TRUE(path);
  const auto sysfs = std::filesystem::path("/sys/devices/virtual/input") / sysname;
  ASSERT_TRUE(std::filesystem::exists(sysfs));
  // Opened before the close so that this descriptor outlives the device, as a running game's
  // would.
  EventDevice dev(*path);
  ASSERT_GE(dev.fd(), 0);
  out->write(HELD);
  out->close();
  EXPECT_FALSE(std::filesystem::exists(sysfs));
  EXPECT_FALSE(out->event_device());
  input_event event{};
  // Cleared so that the ENODEV below can only come from this read. A device still present with an
  // empty queue would give EAGAIN instead.
  errno = 0;
  EXPECT_LT(::read(dev.fd(), &event, sizeof event), 0);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_THROW(out->write(HELD), OsError);
  out->close();  // a second close does nothing
}

}  // namespace
}  // namespace corvane

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "receiver/base/errors.hpp"
#include "receiver/output/native_probe_linux.hpp"
#include "receiver/output/output_linux.hpp"

namespace corvane {
namespace {

// The controller's event device, opened read-only. The probe only asks for current state; queued
// events are drained now and then so that the kernel's buffer for this reader never overflows.
class EvdevReader : public EventReader {
 public:
  explicit EvdevReader(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), open_errno_(fd_ < 0 ? errno : 0) {}
  ~EvdevReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  EvdevReader(const EvdevReader&) = delete;
  EvdevReader& operator=(const EvdevReader&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int open_errno() const { return open_errno_; }

  std::vector<std::uint16_t> pressed_keys() override {
    drain();
    unsigned char bits[KEY_CNT / 8 + 1] = {};
    if (::ioctl(fd_, EVIOCGKEY(sizeof bits), bits) < 0) fail("Reading the gamepad's keys failed");
    std::vector<std::uint16_t> keys;
    for (unsigned code = 0; code < KEY_CNT; ++code) {
      if (bits[code / 8] & (1u << (code % 8))) keys.push_back(static_cast<std::uint16_t>(code));
    }
    return keys;
  }

  std::int32_t axis_value(std::uint16_t code) override {
    input_absinfo info{};
    if (::ioctl(fd_, EVIOCGABS(code), &info) < 0) fail("Reading a gamepad axis failed");
    return info.value;
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    const int code = errno;
    throw OsError(code, std::string(what) + ": " + std::strerror(code));
  }

  void drain() {
    input_event events[64];
    while (::read(fd_, events, sizeof events) > 0) {
    }
  }

  int fd_;
  int open_errno_;
};

}  // namespace

LinuxProbe::LinuxProbe(LinuxOutput& backend) {
  const std::optional<std::string> path = backend.event_device();
  if (!path) throw RuntimeFailure(kNoEventDevice);
  // The kernel has made the node by the time the device exists, but on a desktop udev may still be
  // granting the user access to it; that takes moments, so opening is retried briefly.
  const double deadline = steady() + kProbeWait;
  auto reader = std::make_unique<EvdevReader>(*path);
  while (!reader->is_open() && (reader->open_errno() == EACCES || reader->open_errno() == ENOENT) && steady() < deadline) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kProbePoll));
    reader = std::make_unique<EvdevReader>(*path);
  }
  if (!reader->is_open()) throw RuntimeFailure(kNoEventDevice);
  reader_ = std::move(reader);
}

std::unique_ptr<GamepadProbe> native_probe(Backend& backend) {
  auto* linux_output = dynamic_cast<LinuxOutput*>(&backend);
  // Anything but the uinput backend has no event device of its own.
  if (!linux_output) throw RuntimeFailure(kNoEventDevice);
  return std::make_unique<LinuxProbe>(*linux_output);
}

}  // namespace corvane

// The Linux backend: a virtual Xbox 360 controller created through /dev/uinput and read by games
// through its evdev event device.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "receiver/output/gamepad_report.hpp"
#include "receiver/output/output.hpp"

namespace corvane {

class LinuxOutput : public Backend {
 public:
  static constexpr const char* kUinputPath = "/dev/uinput";

  // Creates the device ("Corvane Xbox Controller", USB 045e:028e version 0110, the keys of kPadKeys
  // and the axes of kPadAxes). Fails with OsError when the node cannot be opened or the kernel
  // refuses a step.
  explicit LinuxOutput(const std::string& uinput_path = kUinputPath);
  ~LinuxOutput() override;
  LinuxOutput(const LinuxOutput&) = delete;
  LinuxOutput& operator=(const LinuxOutput&) = delete;

  // Writes all 11 keys and 8 axes, then SYN_REPORT, in one frame. Fails with OsError.
  void write(const State& state) override;
  // Writes kNeutralState, then destroys the device even when that write failed. A second call does nothing.
  void close() override;

  // The kernel's name for the input device ("input7"), or empty after close.
  const std::string& sysname() const { return sysname_; }
  // The event device the kernel made for it ("/dev/input/event7"), if evdev has bound one.
  std::optional<std::string> event_device() const;

  // Key codes in declaration order, and the axis codes with their ranges.
  static constexpr const std::array<PadKey, 11>& keys() { return kPadKeys; }
  static constexpr const std::array<PadAxis, 8>& axes() { return kPadAxes; }

  // Encodes a frame as the kernel's struct input_event records and writes it to `fd` whole.
  static void write_frame(int fd, const PadFrame& frame);

 private:
  int fd_ = -1;
  std::string sysname_;
};

// The native backend on Linux over a given uinput node (native_output() passes /dev/uinput). Fails
// with RuntimeFailure "Native gamepad unavailable. …", the cause nested.
std::unique_ptr<Backend> linux_output_at(const std::string& uinput_path);

}  // namespace corvane

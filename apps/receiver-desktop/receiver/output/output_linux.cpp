#include "receiver/output/output_linux.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <vector>

#include "receiver/base/errors.hpp"

namespace corvane {

// Our own copies of the event codes must be the kernel's.
static_assert(evcode::ev_syn == EV_SYN && evcode::ev_key == EV_KEY && evcode::ev_abs == EV_ABS);
static_assert(evcode::syn_report == SYN_REPORT && evcode::bus_usb == BUS_USB);
static_assert(evcode::btn_south == BTN_SOUTH && evcode::btn_east == BTN_EAST && evcode::btn_x == BTN_X &&
              evcode::btn_y == BTN_Y && evcode::btn_tl == BTN_TL && evcode::btn_tr == BTN_TR &&
              evcode::btn_select == BTN_SELECT && evcode::btn_start == BTN_START &&
              evcode::btn_mode == BTN_MODE && evcode::btn_thumbl == BTN_THUMBL &&
              evcode::btn_thumbr == BTN_THUMBR);
static_assert(evcode::abs_x == ABS_X && evcode::abs_y == ABS_Y && evcode::abs_z == ABS_Z &&
              evcode::abs_rx == ABS_RX && evcode::abs_ry == ABS_RY && evcode::abs_rz == ABS_RZ &&
              evcode::abs_hat0x == ABS_HAT0X && evcode::abs_hat0y == ABS_HAT0Y);

namespace {

// Copies errno first, since building the message could overwrite it. Callers that detect a failure
// without a failing system call set errno themselves beforehand.
[[noreturn]] void fail(const std::string& what) {
  const int code = errno;
  throw OsError(code, what + ": " + std::strerror(code));
}

void control(int fd, unsigned long request, unsigned long argument, const char* what) {
  if (::ioctl(fd, request, argument) < 0) fail(what);
}

}  // namespace

LinuxOutput::LinuxOutput(const std::string& uinput_path) {
  fd_ = ::open(uinput_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) fail("Cannot open " + uinput_path);
  try {
    control(fd_, UI_SET_EVBIT, EV_KEY, "uinput refused the key events");
    for (const auto& key : kPadKeys) control(fd_, UI_SET_KEYBIT, key.code, "uinput refused a key");
    control(fd_, UI_SET_EVBIT, EV_ABS, "uinput refused the axis events");
    for (const auto& axis : kPadAxes) {
      control(fd_, UI_SET_ABSBIT, axis.code, "uinput refused an axis");
      uinput_abs_setup abs{};
      abs.code = axis.code;
      abs.absinfo.minimum = axis.minimum;
      abs.absinfo.maximum = axis.maximum;
      if (::ioctl(fd_, UI_ABS_SETUP, &abs) < 0) fail("uinput refused an axis range");
    }
    uinput_setup setup{};
    std::strncpy(setup.name, kPadName, UINPUT_MAX_NAME_SIZE - 1);
    setup.id.bustype = BUS_USB;
    setup.id.vendor = kPadVendor;
    setup.id.product = kPadProduct;
    setup.id.version = kPadVersion;
    if (::ioctl(fd_, UI_DEV_SETUP, &setup) < 0) fail("uinput refused the device identity");
    if (::ioctl(fd_, UI_DEV_CREATE) < 0) fail("uinput did not create the device");
    char name[64] = {};
    if (::ioctl(fd_, UI_GET_SYSNAME(sizeof name - 1), name) >= 0) sysname_ = name;
  } catch (const OsError&) {
    ::close(fd_);  // closing an unfinished (or created) uinput descriptor removes its device
    fd_ = -1;
    throw;
  }
}

LinuxOutput::~LinuxOutput() {
  // The guarded output always closes its backend; this only covers a backend dropped unused.
  if (fd_ >= 0) {
    try {
      close();
    } catch (const OsError&) {  // nowhere to report from a destructor
    }
  }
}

void LinuxOutput::write_frame(int fd, const PadFrame& frame) {
  std::array<input_event, std::tuple_size_v<PadFrame>> events{};
  for (std::size_t i = 0; i < frame.size(); ++i) {
    events[i].type = frame[i].type;
    events[i].code = frame[i].code;
    events[i].value = frame[i].value;
  }
  const auto* data = reinterpret_cast<const char*>(events.data());
  std::size_t left = sizeof events;
  // Resumes after a partial write: with 24-byte records, 20 of them make 480 bytes, and a result
  // of 240 leaves 240 to send from the middle. An interrupted call is repeated with the same
  // position and count.
  while (left > 0) {
    const auto n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Writing to the virtual gamepad failed");
    }
    if (n == 0) {
      // A zero result sets no errno and makes no progress; without this branch the loop would
      // spin.
      errno = EIO;
      fail("Writing to the virtual gamepad failed");
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void LinuxOutput::write(const State& state) {
  if (fd_ < 0) {
    errno = EBADF;
    fail("The virtual gamepad was closed");
  }
  write_frame(fd_, pad_frame(state));
}

void LinuxOutput::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  sysname_.clear();
  std::exception_ptr failure;
  try {
    write_frame(fd, pad_frame(kNeutralState));
  } catch (const OsError&) {
    failure = std::current_exception();
  }
  // Destroying explicitly lets the removal be seen before close() returns; closing the descriptor
  // would remove the device too, so it is closed whatever happened above.
  const int destroyed = ::ioctl(fd, UI_DEV_DESTROY);
  const int destroy_errno = errno;
  ::close(fd);
  if (failure) std::rethrow_exception(failure);
  if (destroyed < 0) {
    errno = destroy_errno;
    fail("uinput did not remove the device");
  }
}

std::optional<std::string> LinuxOutput::event_device() const {
  if (sysname_.empty()) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path dir = "/sys/devices/virtual/input/" + sysname_;
  // With the error_code overload, a directory that cannot be opened gives an empty range, and the
  // result is nullopt.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto name = entry.path().filename().string();
    if (name.rfind("event", 0) == 0 && name.size() > 5) return "/dev/input/" + name;
  }
  return std::nullopt;
}

std::unique_ptr<Backend> linux_output_at(const std::string& uinput_path) {
  try {
    return std::make_unique<LinuxOutput>(uinput_path);
  } catch (const std::exception&) {
    std::throw_with_nested(RuntimeFailure(
        "Native gamepad unavailable. Check ViGEmBus on Windows or /dev/uinput access on Linux."));
  }
}

std::unique_ptr<Backend> native_output() {
  return linux_output_at(LinuxOutput::kUinputPath);
}

}  // namespace corvane

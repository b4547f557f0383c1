#include <unistd.h>

#include <filesystem>

#include "receiver/app/advice.hpp"

namespace corvane {

std::string driver_check() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const bool node = fs::exists("/dev/uinput", ec);
  if (!node && !fs::exists("/sys/module/uinput", ec)) {
    return "The uinput kernel module is not loaded: sudo modprobe uinput (and for every boot: "
           "echo uinput | sudo tee /etc/modules-load.d/corvane-uinput.conf).";
  }
  if (!node) {
    return "The uinput module is loaded but /dev/uinput is missing: sudo udevadm trigger --action=add "
           "--subsystem-match=misc.";
  }
  if (access("/dev/uinput", R_OK | W_OK) != 0) {
    return "/dev/uinput exists but this user may not use it: install the udev rule 70-corvane-uinput.rules, "
           "then sudo usermod -aG input \"$USER\" and sign out and in again.";
  }
  return "";
}

}  // namespace corvane

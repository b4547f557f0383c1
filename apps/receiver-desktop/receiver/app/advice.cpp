#include "receiver/app/advice.hpp"

#include <system_error>

#include "receiver/base/paths.hpp"
#include "receiver/pairing/pairing.hpp"

namespace corvane {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

FailureKind failure_kind(std::string_view text) {
  if (starts_with(text, "Another receiver is already using this data directory")) return FailureKind::lock;
  if (starts_with(text, "Native gamepad unavailable")) return FailureKind::driver;
  if (text.find("IPv4 address") != std::string_view::npos || starts_with(text, "Could not find the address"))
    return FailureKind::address;
  return FailureKind::other;
}

std::filesystem::path installed_guide() {
  try {
    return executable_folder() / "README.md";
  } catch (const std::system_error&) {
    return "README.md";
  }
}

std::string startup_advice(std::string_view text, std::string_view address) {
  switch (failure_kind(text)) {
    case FailureKind::lock:
      return "The receiver is running already; its window or tray icon brings it up. Another --data-dir runs a "
             "second one.";
    case FailureKind::address:
      if (starts_with(text, "Could not find the address"))
        return "This computer has no network route. Join the phone's Wi-Fi, or give the address with --address.";
      return std::string("The address this computer would listen on") +
             (address.empty() ? "" : ", " + std::string(address) + ",") + " is not on a home or office network (10.x, 172.16-31.x, 192.168.x). Start with --address and this "
             "computer's address on the phone's Wi-Fi, e.g. --address 192.168.1.20.";
    case FailureKind::driver: {
      std::string found = driver_check();
      if (found.empty()) found = "The gamepad device looks usable now; start again.";
      return found + " Steps: \"Driver set-up\" in " + installed_guide().string() +
             ". --dry-run pairs without a gamepad.";
    }
    case FailureKind::other:
      break;
  }
  return "";
}

}  // namespace corvane

// What to do about a failed start: one line of advice for the failure's own cause, printed before
// the two closing lines in the terminal and shown with the failure in the window.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

enum class FailureKind { lock, address, driver, other };

// Which of the known causes the failure's text names.
FailureKind failure_kind(std::string_view text);

// What the driver check finds on this system: the missing module, the missing device node or the
// missing permission, each with the commands that fix it; "" when the device is usable.
std::string driver_check();

// The guide installed beside the executable.
std::filesystem::path installed_guide();

// The advice for a failure's text ("" when there is none to give). `address` is the address that
// was detected or given, "" when unknown.
std::string startup_advice(std::string_view text, std::string_view address);

}  // namespace corvane

// The Windows backend: a virtual Xbox 360 controller on the ViGEmBus driver, reached through its
// client library (ViGEmClient.dll), which is loaded at run time so the receiver starts without it.
#pragma once

#include "receiver/output/gamepad_report.hpp"

namespace corvane {

class WindowsOutput : public XboxPadOutput {
 public:
  // Loads the client library, connects to the driver and plugs in one Xbox 360 target. Fails with
  // OsError (library missing) or RuntimeFailure (driver missing, target refused).
  WindowsOutput();
};

}  // namespace corvane

// The loopback self-test: a real receiver server in a throwaway directory with a throwaway TLS
// identity, and this program playing the phone against it over TLS on 127.0.0.1. It checks the pin,
// pairing, input with leases, the watchdog's return to neutral, a profile selection and a cloud
// adoption with their layout acknowledgements; the native mode reads the real virtual controller
// back through the operating system. It takes no lock and touches none of the user's files, so it
// can run beside a running receiver.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>

#include "receiver/output/native_probe.hpp"
#include "receiver/output/output.hpp"
#include "receiver/pairing/pairing.hpp"
#include "receiver/output/state.hpp"

namespace corvane {

inline constexpr const char* kPinMismatch = "Certificate pin mismatch";
inline constexpr const char* kOutputMismatch = "Output state did not match the authenticated input";
inline constexpr const char* kSelectionUnconfirmed = "Profile selection was not confirmed";
inline constexpr const char* kAdoptionUnconfirmed = "Cloud adoption was not confirmed";

inline constexpr double kServerReadyLimit = 5.0;  // seconds for the server to offer its invitation
inline constexpr double kMessageLimit = 3.0;      // seconds for each awaited message
inline constexpr double kServerStopLimit = 5.0;   // seconds for the server to shut down

// The non-neutral state the self-test sends and verifies.
inline constexpr State kHeldState{.buttons = 1, .lx = -0.25, .ly = 0.5, .rx = 0.75, .ry = -1, .lt = 0.25, .rt = 0.75};

// The pieces of one self-test; every empty field takes the product's choice.
struct SelftestOptions {
  bool native = false;
  // The receiver's identity: its fingerprint goes into the invitation and is the pin the phone
  // side checks. Default: a new identity saved nowhere.
  std::optional<TlsIdentity> identity;
  // The TLS context the server presents, when it is not the identity's own (to test the pin).
  std::shared_ptr<boost::asio::ssl::context> presented;
  // The controller backend. Default: native_output() in the native mode, else a MemoryOutput. In
  // the plain mode it must be a MemoryOutput, whose `state` is what gets verified.
  std::function<std::unique_ptr<Backend>()> backend;
  // The OS read-back of the native mode. Default: native_probe(backend).
  std::function<std::unique_ptr<GamepadProbe>(Backend&)> probe;
  // Where the PASS line goes. Default: standard output.
  std::ostream* out = nullptr;
};

// Runs the whole script on a new event loop in the calling thread and prints the PASS line. Any
// failure propagates (after the clean-up) for the start-up failure path to report.
void selftest(const SelftestOptions& options);
void selftest(bool native);

// The PASS line, without its line break.
std::string pass_line(bool native);

}  // namespace corvane

// The receiver's three failure families. Every catch names the families it absorbs.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace corvane {

// Validation failures: anything wrong with outside input. Parsers, profile checks, the protocol.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Profile, store, snapshot and strict-JSON checks that carry a user-facing sentence.
class ProfileError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A chat request the receiver will not deliver.
class ChatError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A phone message that breaks the protocol; its text is internal and never sent.
class ProtocolError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Run-time failures: the device, the driver, a component that cannot be loaded.
class RuntimeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operating-system failure whose what() is exactly `message` (std::system_error appends the
// code's text to what(); sentences the user sees must stand alone).
class OsError : public std::system_error {
 public:
  OsError(std::error_code code, std::string message) : std::system_error(code), message_(std::move(message)) {}
  OsError(int errno_value, std::string message)
      : OsError(std::error_code(errno_value, std::generic_category()), std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A wait that ran out: an operating-system failure with the timed_out code, whose what() is the
// message alone.
class TimeoutError : public OsError {
 public:
  explicit TimeoutError(std::string message)
      : OsError(std::make_error_code(std::errc::timed_out), std::move(message)) {}
};

}  // namespace corvane

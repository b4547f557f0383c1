// One way to absorb a failure. The receiver's failures come in three families (errors.hpp):
// validation (ValueError), operating system (std::system_error, time-outs included) and run time
// (RuntimeFailure). Where a failure may end a step without ending the program (a connection, a
// refresh pass, a clean-up step), it is absorbed through the helpers below, so the families are
// named once. Anything outside them is a fault of ours and keeps propagating, and so does a
// cancellation (loop::is_cancellation): it is how a task is told to end, not a failure of the step.
//
// With CORVANE_DEBUG=1 in the environment each absorbed failure is printed to standard error, with
// anything that looks like a credential (a long run of token characters) masked. Otherwise nothing
// is printed.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace corvane {

// The text of `failure` when it belongs to one of the three families; rethrows anything else, a
// cancellation included.
std::string family_text(const std::exception_ptr& failure);

// Records that `where` absorbed `text`: prints it under CORVANE_DEBUG=1. Returns `text`.
std::string absorbed(std::string_view where, std::string text);

// `text` with every run of 24 or more token characters (letters, digits, + / = _ -) that holds a
// digit replaced by "[masked]": hex tokens, base64 keys, pairing codes.
std::string masked(std::string_view text);

// Whether absorbed failures are printed (CORVANE_DEBUG=1).
bool debug_failures();

// Runs `step`; a failure of the three families is absorbed and its text returned, nullopt when the
// step succeeded.
template <class F>
std::optional<std::string> absorb(std::string_view where, F&& step) {
  try {
    std::forward<F>(step)();
    return std::nullopt;
  } catch (const std::exception&) {  // sorted by family_text, which rethrows what it does not absorb
    return absorbed(where, family_text(std::current_exception()));
  }
}

// The same for an awaited step.
inline boost::asio::awaitable<std::optional<std::string>> absorb_async(std::string_view where,
                                                                        boost::asio::awaitable<void> step) {
  std::exception_ptr failure;
  try {
    co_await std::move(step);
  } catch (const std::exception&) {  // sorted below: family_text rethrows what it does not absorb
    failure = std::current_exception();
  }
  if (!failure) co_return std::nullopt;
  co_return absorbed(where, family_text(failure));
}

}  // namespace corvane

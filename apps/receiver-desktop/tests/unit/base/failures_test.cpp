// Absorbing failures: which families are absorbed, what reaches standard error and when.

#include "receiver/base/failures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "receiver/base/errors.hpp"
#include "receiver/base/loop.hpp"
#include "support/async.hpp"

namespace corvane {
namespace {

// absorb runs the callable and returns the message of what it caught, or nullopt when nothing was
// thrown. Logic errors, out_of_range among them, must pass through, so that a programming fault is
// not taken for a failed connection or disk.
TEST(Failures, TheThreeFamiliesAreAbsorbedAndAnythingElsePropagates) {
  EXPECT_EQ(absorb("t", [] { throw ProtocolError("Input timed out"); }), "Input timed out");
  EXPECT_EQ(absorb("t", [] { throw OsError(EIO, "The disk went away"); }), "The disk went away");
  EXPECT_EQ(absorb("t", [] { throw TimeoutError("Send timed out"); }), "Send timed out");
  EXPECT_EQ(absorb("t", [] { throw RuntimeFailure("Native output failed"); }), "Native output failed");
  EXPECT_EQ(absorb("t", [] {}), std::nullopt);
  EXPECT_THROW(absorb("t", [] { throw std::logic_error("a fault of ours"); }), std::logic_error);
  EXPECT_THROW(absorb("t", [] { throw std::out_of_range("index"); }), std::out_of_range);
}

// A cancellation tells a task to end; it is no failure of the step, so it is never absorbed.
TEST(Failures, ACancellationIsNotAbsorbed) {
  EXPECT_THROW(absorb("t", [] { throw loop::Cancelled(); }), loop::Cancelled);
  EXPECT_THROW(absorb("t", [] { throw std::system_error(std::make_error_code(std::errc::operation_canceled)); }),
               std::system_error);
  EXPECT_THROW(absorb("t", [] { throw boost::system::system_error(boost::asio::error::operation_aborted); }),
               boost::system::system_error);
  // Another OS failure still is.
  EXPECT_EQ(absorb("t", [] { throw std::system_error(std::make_error_code(std::errc::io_error), "EIO"); }),
            std::system_error(std::make_error_code(std::errc::io_error), "EIO").what());
  EXPECT_THROW(testing::run_async([](boost::asio::io_context&) -> boost::asio::awaitable<void> {
                 auto cancelled = []() -> boost::asio::awaitable<void> {
                   throw loop::Cancelled();
                   co_return;
                 };
                 co_await absorb_async("t", cancelled());
               }),
               loop::Cancelled);
}

TEST(Failures, OnlyCancellationsCountAsCancellations) {
  auto cancellation = [](auto failure) { return loop::is_cancellation(std::make_exception_ptr(failure)); };
  EXPECT_TRUE(cancellation(loop::Cancelled()));
  EXPECT_TRUE(cancellation(boost::system::system_error(boost::asio::error::operation_aborted)));
  EXPECT_FALSE(cancellation(boost::system::system_error(boost::asio::error::connection_reset)));
  EXPECT_FALSE(cancellation(TimeoutError("Send timed out")));
  EXPECT_FALSE(cancellation(ProtocolError("Input timed out")));
  EXPECT_FALSE(loop::is_cancellation(nullptr));
}

TEST(Failures, PrintedOnlyUnderCorvaneDebugWithCredentialsMasked) {
  const std::string token(64, 'a');
  const std::string hex_token = "3f9c" + std::string(60, 'e');
  const std::string text = "Pairing unavailable for " + hex_token + " (reconnect " + token + "1)";
  for (const char* setting : {static_cast<const char*>(nullptr), "0", "yes", "1"}) {
    SCOPED_TRACE(setting ? setting : "unset");
    if (setting)
      setenv("CORVANE_DEBUG", setting, 1);
    else
      unsetenv("CORVANE_DEBUG");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(absorb("connection", [&] { throw ProtocolError(text); }), text);  // the text itself is kept
    const std::string printed = ::testing::internal::GetCapturedStderr();
    if (setting && std::string(setting) == "1") {
      EXPECT_EQ(printed, "corvane: connection: Pairing unavailable for [masked] (reconnect [masked])\n");
    } else {
      EXPECT_EQ(printed, "");
    }
  }
  unsetenv("CORVANE_DEBUG");
}

TEST(Failures, MaskingKeepsOrdinaryTextAndHidesLongTokenRuns) {
  struct Case {
    std::string text, masked;
  };
  // The limit lies between 23 and 24 characters. An equals sign counts as part of a run, so the
  // padding of the key goes with it, and in the link "data=" is hidden too while the question mark
  // ends the ordinary text.
  const std::vector<Case> cases{
      {"Invalid JSON at byte 12: unexpected end of input", "Invalid JSON at byte 12: unexpected end of input"},
      {"key q83vEjRWeJASNFZ4kBI0VniQEjRWeJASNFZ4kBI0Vng= offered", "key [masked] offered"},
      {"corvane://pair?data=eyJ2IjozLCJ0b2tlbiI6ImFiYyJ9", "corvane://pair?[masked]"},
      // Long words without a digit are ordinary text.
      {"Receiver_identity_must_not_be_a_symbolic_link", "Receiver_identity_must_not_be_a_symbolic_link"},
      {std::string(23, '7'), std::string(23, '7')},
      {std::string(24, '7'), "[masked]"},
  };
  for (const Case& c : cases) EXPECT_EQ(masked(c.text), c.masked) << c.text;
}

}  // namespace
}  // namespace corvane

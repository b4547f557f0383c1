// The sign-in's browser opening on Windows goes through the shell's "open" action, which would also
// start programs and open files: only web addresses may reach it. (An https address is not opened
// here: under Wine it would reach the host's browser.)
#include "receiver/cloud/system.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace corvane {
namespace {

TEST(WindowsBrowser, OnlyWebAddressesReachTheShell) {
  // Each of these the shell would act on (notepad would start): refused before it is asked.
  for (const char* target : {"C:\\windows\\notepad.exe", "file:///C:/windows/notepad.exe", "notepad",
                             "http://127.0.0.1/", ""}) {
    EXPECT_FALSE(open_default_browser(target)) << target;
  }
  EXPECT_EQ(current_process_id(), static_cast<long>(GetCurrentProcessId()));
}

}  // namespace
}  // namespace corvane

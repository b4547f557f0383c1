// The Windows backend against the stand-in ViGEmClient.dll beside this executable.
#include "receiver/output/output_windows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receiver/base/errors.hpp"
#include "standins/standins.hpp"

namespace corvane {
namespace {

// Phone bit numbers of the button field.
constexpr int A = 1 << 0, X = 1 << 2, Y = 1 << 3, UP = 1 << 10, DOWN = 1 << 11, LEFT = 1 << 12;
// Any refusal code would do; the tests look for it again as hexadecimal digits in the error
// sentence.
constexpr unsigned kRefused = 0xE0000001;

const std::string kPlugIn = "alloc\nconnect\ntarget_alloc\ntarget_add\n";
const std::string kUnplug = "target_remove\ntarget_free\ndisconnect\nfree\n";
const std::string kNeutral = "update 000000000000000000000000\n";

class WindowsOutputTest : public ::testing::Test {
 protected:
  // Loaded the way the backend loads it, so both share the stand-in's one state.
  HMODULE library = LoadLibraryExW(L"ViGEmClient.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  StandInVigemCalls calls = testing::standin_entry<StandInVigemCalls>(L"ViGEmClient.dll", "standin_vigem_calls");
  StandInVigemFail fail = testing::standin_entry<StandInVigemFail>(L"ViGEmClient.dll", "standin_vigem_fail");

  // The log and the planned failures live in the DLL, not in this object, so they are cleared
  // before each test.
  void SetUp() override { testing::standin_entry<StandInVigemReset>(L"ViGEmClient.dll", "standin_vigem_reset")(); }
  void TearDown() override { FreeLibrary(library); }

  // The nested cause's sentence of the start-up failure.
  std::string refusal() {
    try {
      native_output();
    } catch (const RuntimeFailure& e) {
      EXPECT_STREQ(e.what(), "Native gamepad unavailable. Check ViGEmBus on Windows or /dev/uinput access on Linux.");
      try {
        std::rethrow_if_nested(e);
      } catch (const RuntimeFailure& cause) {
        return cause.what();
      }
    }
    // Also reached when the failure carries no nested cause, so a lost cause shows up as a
    // mismatch in the caller.
    return "no failure";
  }
};

TEST_F(WindowsOutputTest, EveryStateReachesTheDriverAsItsReportBytes) {
  struct Case {
    const char* name;
    State state;
    const char* bytes;  // buttons, triggers, four sticks, little-endian
  };
  const std::vector<Case> cases = {
      {"neutral", kNeutralState, "000000000000000000000000"},
      // buttons 0x1000, triggers 64 and 191, sticks -8192, 16384, 24575, -32768
      {"held", State{.buttons = A, .lx = -0.25, .ly = 0.5, .rx = 0.75, .ry = -1, .lt = 0.25, .rt = 0.75},
       "001040bf00e00040ff5f0080"},
      {"d-pad up and left", State{.buttons = UP | LEFT}, "050000000000000000000000"},
      {"d-pad up and down cancel", State{.buttons = UP | DOWN}, "000000000000000000000000"},
      {"X", State{.buttons = X}, "004000000000000000000000"},
      {"Y", State{.buttons = Y}, "008000000000000000000000"},
      {"full sticks and triggers", State{.lx = 1, .ly = -1, .rx = -1, .ry = 1, .lt = 1, .rt = 1},
       "0000ffffff7f00800080ff7f"},
  };
  WindowsOutput output;
  std::string expected = kPlugIn;
  for (const Case& c : cases) {
    output.write(c.state);
    expected += std::string("update ") + c.bytes + "\n";
  }
  EXPECT_EQ(calls(), expected);
}

TEST_F(WindowsOutputTest, ConnectAndTargetRefusalsReleaseWhatWasTaken) {
  // A client that never connected is freed without a disconnect.
  fail("connect", kRefused);
  EXPECT_EQ(refusal(), "The ViGEmBus driver is not reachable (0xE0000001)");
  EXPECT_EQ(calls(), std::string("alloc\nconnect\nfree\n"));

  // Clears the planned connect failure along with the log, so that the next attempt gets as far as
  // target_add.
  testing::standin_entry<StandInVigemReset>(L"ViGEmClient.dll", "standin_vigem_reset")();
  fail("target_add", kRefused);
  EXPECT_EQ(refusal(), "The ViGEmBus driver refused the Xbox 360 target (0xE0000001)");
  // The target was allocated but never added, so it is freed with no target_remove before it.
  EXPECT_EQ(std::string(calls()), "alloc\nconnect\ntarget_alloc\ntarget_add\ntarget_free\ndisconnect\nfree\n");
}

TEST_F(WindowsOutputTest, CloseSubmitsNeutralThenUnplugsEvenAfterAFailedSubmit) {
  {
    // The inner block destroys this output before the reset below, which keeps its calls out of
    // the second log.
    WindowsOutput output;
    output.close();
    output.close();  // a second close does nothing
    EXPECT_EQ(calls(), kPlugIn + kNeutral + kUnplug);
  }
  testing::standin_entry<StandInVigemReset>(L"ViGEmClient.dll", "standin_vigem_reset")();
  WindowsOutput output;
  // Set after the constructor, so plugging in succeeds and the updates fail. close() then has its
  // neutral update refused as well: it must still unplug, and report the failure by throwing.
  fail("update", kRefused);
  EXPECT_THROW(output.write(State{.buttons = A}), RuntimeFailure);
  EXPECT_THROW(output.close(), RuntimeFailure);
  EXPECT_EQ(calls(), kPlugIn + "update 001000000000000000000000\n" + kNeutral + kUnplug);
}

}  // namespace
}  // namespace corvane

#include "receiver/output/gamepad_report.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace corvane {
namespace {

using namespace evcode;

// Phone bit numbers of the button field.
constexpr int A = 1 << 0, X = 1 << 2, Y = 1 << 3, UP = 1 << 10, DOWN = 1 << 11, LEFT = 1 << 12,
              RIGHT = 1 << 13;

// The four stick values differ from one another, as do the two triggers, so a conversion that
// swaps two of them cannot go unnoticed.
const State HELD{.buttons = A, .lx = -0.25, .ly = 0.5, .rx = 0.75, .ry = -1, .lt = 0.25, .rt = 0.75};

// One state with its expected result on each platform. Axes left out of the map are expected to be
// 0, so a row names just those that moved.
struct Case {
  const char* name;
  State state;
  XboxReport windows;
  std::set<std::uint16_t> keys;       // pressed keys on Linux
  std::map<std::uint16_t, int> axes;  // Linux axes that are not 0
};

const std::vector<Case> CASES = {
    {"neutral", kNeutralState, {}, {}, {}},
    {"held state",
     HELD,
     {.buttons = 0x1000,
      .left_trigger = 64,
      .right_trigger = 191,
      .left_x = -8192,
      .left_y = 16384,
      .right_x = 24575,
      .right_y = -32768},
     {btn_south},
     {{abs_x, -8192}, {abs_y, -16384}, {abs_rx, 24575}, {abs_ry, 32767}, {abs_z, 64}, {abs_rz, 191}}},
    {"d-pad up and left",
     State{.buttons = UP | LEFT},
     {.buttons = 0x0005},
     {},
     {{abs_hat0x, -1}, {abs_hat0y, -1}}},
    {"d-pad down and right",
     State{.buttons = DOWN | RIGHT},
     {.buttons = 0x000A},
     {},
     {{abs_hat0x, 1}, {abs_hat0y, 1}}},
    {"d-pad up and down cancel", State{.buttons = UP | DOWN}, {}, {}, {}},
    {"all four directions cancel, left alone stays",
     State{.buttons = UP | DOWN | LEFT},
     {.buttons = 0x0004},
     {},
     {{abs_hat0x, -1}}},
    {"X is BTN_X, as the Xbox 360 driver reports it", State{.buttons = X}, {.buttons = 0x4000}, {btn_x}, {}},
    {"Y is BTN_Y", State{.buttons = Y}, {.buttons = 0x8000}, {btn_y}, {}},
    {"left Y full up", State{.ly = 1}, {.left_y = 32767}, {}, {{abs_y, -32768}}},
    {"left Y full down", State{.ly = -1}, {.left_y = -32768}, {}, {{abs_y, 32767}}},
    {"right Y half up", State{.ry = 0.5}, {.right_y = 16384}, {}, {{abs_ry, -16384}}},
    {"negative zero is centred", State{.lx = -0.0, .ly = -0.0}, {}, {}, {}},
    {"every button but the d-pad",
     State{.buttons = 0x7fff & ~(UP | DOWN | LEFT | RIGHT), .lt = 1, .rt = 1},
     {.buttons = 0xF7F0, .left_trigger = 255, .right_trigger = 255},
     {btn_south, btn_east, btn_x, btn_y, btn_tl, btn_tr, btn_select, btn_start, btn_thumbl, btn_thumbr,
      btn_mode},
     {{abs_z, 255}, {abs_rz, 255}}},
};

TEST(GamepadReport, WindowsReportForEachCase) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xbox_report(c.state), c.windows);
  }
}

TEST(GamepadReport, LinuxFrameForEachCase) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    const auto frame = pad_frame(c.state);
    std::set<std::uint16_t> pressed;
    // The frame has fixed places: 11 keys at 0 to 10, eight axes at 11 to 18, and the closing sync
    // event at 19.
    for (std::size_t i = 0; i < 11; ++i) {
      ASSERT_EQ(frame[i].type, ev_key);
      ASSERT_TRUE(frame[i].value == 0 || frame[i].value == 1);
      if (frame[i].value) pressed.insert(frame[i].code);
    }
    EXPECT_EQ(pressed, c.keys);
    for (std::size_t i = 11; i < 19; ++i) {
      ASSERT_EQ(frame[i].type, ev_abs);
      const auto expected = c.axes.count(frame[i].code) ? c.axes.at(frame[i].code) : 0;
      EXPECT_EQ(frame[i].value, expected) << "axis " << frame[i].code;
    }
    // Readers of a Linux input device take the events up to this one as a single update, so it has
    // to come last.
    EXPECT_EQ(frame[19], (PadEvent{ev_syn, syn_report, 0}));
  }
}

// Every frame names all 19 controls in the declared order, whatever the state, so the kernel can
// drop what did not change and readers never see a half-updated pad.
TEST(GamepadReport, LinuxFrameOrderIsFixed) {
  const std::vector<std::uint16_t> keys = {btn_south,  btn_east,  btn_x,      btn_y,      btn_tl,  btn_tr,
                                           btn_select, btn_start, btn_thumbl, btn_thumbr, btn_mode};
  const std::vector<std::uint16_t> axes = {abs_x, abs_y, abs_rx, abs_ry, abs_z, abs_rz, abs_hat0x, abs_hat0y};
  for (const auto& state : {kNeutralState, HELD, State{.buttons = 0x7fff}}) {
    const auto frame = pad_frame(state);
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(frame[i].code, keys[i]);
    for (std::size_t i = 0; i < axes.size(); ++i) EXPECT_EQ(frame[11 + i].code, axes[i]);
  }
  for (std::size_t i = 0; i < axes.size(); ++i) EXPECT_EQ(kPadAxes[i].code, axes[i]);
}

TEST(GamepadReport, AxisRangesHoldEveryWrittenValue) {
  for (const auto& state :
       {kNeutralState, HELD, State{.lx = -1, .ly = -1, .rx = 1, .ry = 1, .lt = 1, .rt = 1},
        State{.buttons = RIGHT | DOWN, .lx = 1, .ly = 1, .rx = -1, .ry = -1}}) {
    const auto values = pad_axis_values(state);
    for (std::size_t i = 0; i < kPadAxes.size(); ++i) {
      EXPECT_GE(values[i], kPadAxes[i].minimum);
      EXPECT_LE(values[i], kPadAxes[i].maximum);
    }
  }
}

TEST(GamepadReport, InvertedAxisScalesBySign) {
  // The value is negated before scaling, not after. For -0.75 that gives 0.75 x 32767, rounded to
  // 24575, where negating the scaled -24576 would give 24576. For -1 it gives 32767, where
  // negating -32768 would overflow 16 bits.
  const std::vector<std::pair<double, int>> table = {{1, -32768},   {-1, 32767},   {0, 0},
                                                     {-0.0, 0},     {0.5, -16384}, {-0.5, 16384},
                                                     {0.25, -8192}, {-0.75, 24575}};
  for (const auto& [v, expected] : table) EXPECT_EQ(inverted_axis(v), expected) << v;
}

// A pad that records what the backend hands it and can be told to fail.
struct RecordingPad : XboxPad {
  // Both pointers refer to variables of the test and are not owned. The backend owns the pad and
  // may destroy it, so the records have to live outside; they must outlive the backend.
  std::vector<XboxReport>* reports;
  int* unplugs;
  bool fail_submit = false;
  bool fail_unplug = false;
  RecordingPad(std::vector<XboxReport>* r, int* u) : reports(r), unplugs(u) {}
  void submit(const XboxReport& report) override {
    // Throws before recording, so a report that failed never appears in the list.
    if (fail_submit) throw std::runtime_error("submit failed");
    reports->push_back(report);
  }
  void unplug() override {
    // Counts before it may throw, so the number means attempts, and a failed unplug is counted
    // too.
    ++*unplugs;
    if (fail_unplug) throw std::runtime_error("unplug failed");
  }
};

TEST(XboxPadOutput, EachWriteSubmitsOneWholeReport) {
  std::vector<XboxReport> reports;
  int unplugs = 0;
  XboxPadOutput out(std::make_unique<RecordingPad>(&reports, &unplugs));
  out.write(HELD);
  out.write(State{.buttons = X});  // nothing of the held state may survive
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], xbox_report(HELD));
  EXPECT_EQ(reports[1], (XboxReport{.buttons = 0x4000}));
  out.close();
  ASSERT_EQ(reports.size(), 3u);
  // Closing sends one neutral report ahead of the unplug, so that no button or stick stays held.
  EXPECT_EQ(reports[2], XboxReport{});
  EXPECT_EQ(unplugs, 1);
  out.close();  // a second close does nothing
  EXPECT_EQ(reports.size(), 3u);
  EXPECT_EQ(unplugs, 1);
  EXPECT_THROW(out.write(HELD), RuntimeFailure);
  EXPECT_EQ(reports.size(), 3u);
}

TEST(XboxPadOutput, CloseUnplugsEvenWhenTheNeutralReportFails) {
  struct Case {
    bool fail_submit, fail_unplug;
    const char* expected;
  };
  // The first failure is the one reported: when both steps fail, the text of the submit comes out.
  // When just the unplug fails, its own text does.
  for (const auto& c : {Case{true, false, "submit failed"}, Case{true, true, "submit failed"},
                        Case{false, true, "unplug failed"}}) {
    std::vector<XboxReport> reports;
    int unplugs = 0;
    auto pad = std::make_unique<RecordingPad>(&reports, &unplugs);
    // The flags are set before the move, while the test still holds the pad.
    pad->fail_submit = c.fail_submit;
    pad->fail_unplug = c.fail_unplug;
    XboxPadOutput out(std::move(pad));
    try {
      out.close();
      ADD_FAILURE() << "close did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
    EXPECT_EQ(unplugs, 1);
    // A close that failed still counts as closed: the second call neither throws nor tries to
    // unplug again.
    out.close();
    EXPECT_EQ(unplugs, 1);
  }
}

TEST(XboxPadOutput, DroppedUnclosedBackendStillUnplugs) {
  std::vector<XboxReport> reports;
  int unplugs = 0;
  { XboxPadOutput out(std::make_unique<RecordingPad>(&reports, &unplugs)); }
  // The backend went out of scope without close(), so its destructor must have sent the neutral
  // report and unplugged the pad.
  EXPECT_EQ(unplugs, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], XboxReport{});
}

}  // namespace
}  // namespace corvane

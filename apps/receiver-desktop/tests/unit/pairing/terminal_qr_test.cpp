// The headless terminal's invitation: the code in explicit colours (read back module by module),
// renewals drawn over the last code on a terminal and one line elsewhere, and, on a terminal too
// small for the code, the link and a picture of it instead of a cut-off code.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "receiver/pairing/pairing.hpp"
#include "receiver/pairing/pairing_image.hpp"
#include "receiver/pairing/terminal_qr.hpp"
#include "support/command_output.hpp"
#include "support/scratch_files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string fresh_link() { return Invitation("192.168.1.2", 8765, std::string(64, 'a')).renew(); }

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The module grid as the colours say it: per cell, the foreground is the upper module and the
// background the lower one (black: dark).
std::vector<std::vector<bool>> modules_from_colours(const std::string& text) {
  std::vector<std::vector<bool>> rows;
  std::istringstream lines(text);
  std::string line;
  const std::string half_block = "\u2580";
  while (std::getline(lines, line)) {
    std::vector<bool> top, bottom;
    bool fg_dark = false, bg_dark = false;
    // Each cell: an optional "ESC [ fg ; bg m" before the upper half block; other escapes (the
    // closing reset) carry no module.
    for (std::size_t at = 0; at < line.size();) {
      if (line.compare(at, 2, "\x1b[") == 0) {
        const std::size_t end = line.find('m', at);
        if (end == std::string::npos) break;
        const std::string codes = line.substr(at + 2, end - at - 2);
        const std::size_t semicolon = codes.find(';');
        if (semicolon != std::string::npos) {
          fg_dark = codes.substr(0, semicolon) == "30";
          bg_dark = codes.substr(semicolon + 1) == "40";
        }
        at = end + 1;
      } else if (line.compare(at, half_block.size(), half_block) == 0) {
        top.push_back(fg_dark);
        bottom.push_back(bg_dark);
        at += half_block.size();
      } else {
        ++at;
      }
    }
    EXPECT_TRUE(line.size() >= 4 && line.compare(line.size() - 4, 4, "\x1b[0m") == 0) << "ends with a reset";
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

TEST(ColouredTerminalQr, EveryModuleInItsColourTwoRowsPerLine) {
  const std::string link = fresh_link();
  const std::vector<std::vector<bool>> grid = qr_modules(link, 2);
  std::vector<std::vector<bool>> read = modules_from_colours(coloured_terminal_qr(link));
  ASSERT_EQ(read.size(), grid.size() + 1);  // an odd number of rows: the last line's lower half is light
  EXPECT_EQ(read.back(), std::vector<bool>(grid.size(), false));
  read.pop_back();
  EXPECT_EQ(read, grid);
  const TerminalSize extent = invitation_extent(link);
  EXPECT_EQ(extent.columns, static_cast<int>(grid.size()));
  EXPECT_EQ(extent.rows, static_cast<int>(grid.size() + 1) / 2 + 3);
}

struct Printed : ::testing::Test {
  testing::ScratchDir scratch{"corvane-terminal-qr"};
  std::ostringstream out;
  std::string take() {
    std::string text = out.str();
    out.str("");
    return text;
  }
};

// Into a file or a pipe: plain text; a renewal of the code on offer is one line, a code after a
// pairing the whole invitation again.
TEST_F(Printed, NoTerminalRenewalsAreOneLine) {
  TerminalInvitations shown(out, std::nullopt, scratch.path());
  const std::string first = fresh_link();
  shown.show(first);
  EXPECT_EQ(take(), std::string("\n") + kScanPrompt + "\n" + terminal_qr(first) + kPrivacyLine + "\n");
  shown.show(fresh_link());
  EXPECT_EQ(take(), "The pairing code was renewed; pairing-code.json in the profile folder holds the current one.\n");
  shown.show("");  // a phone paired
  EXPECT_EQ(take(), "");
  const std::string after = fresh_link();
  shown.show(after);
  EXPECT_EQ(take(), std::string("\n") + kScanPrompt + "\n" + terminal_qr(after) + kPrivacyLine + "\n");
}

// On a terminal that holds it: the renewal goes up over the last code and clears below, unless
// something was printed below the code since.
TEST_F(Printed, TerminalRenewalsDrawOverTheLastCode) {
  const std::string first = fresh_link();
  const TerminalSize needed = invitation_extent(first);
  TerminalInvitations shown(out, TerminalSize{needed.columns, needed.rows}, scratch.path());
  shown.show(first);
  const std::string whole = take();
  EXPECT_EQ(whole, std::string("\n") + kScanPrompt + "\n" + coloured_terminal_qr(first) + kPrivacyLine + "\n");
  const std::string second = fresh_link();
  shown.show(second);
  const std::string redrawn = take();
  const std::string up = "\x1b[" + std::to_string(count(whole, "\n")) + "F\x1b[J";
  EXPECT_EQ(redrawn, up + std::string("\n") + kScanPrompt + "\n" + coloured_terminal_qr(second) + kPrivacyLine + "\n");

  shown.line("Phone connected");
  take();
  shown.show(fresh_link());
  EXPECT_THAT(take(), Not(HasSubstr("\x1b[J")));  // the line stays where it is
  EXPECT_FALSE(fs::exists(scratch / kPairingPicture));
}

// Too small: the link, the sizes, and a picture of the code (owner-only) that goes with the code.
TEST_F(Printed, TooSmallATerminalGetsTheLinkAndAPicture) {
  const std::string link = fresh_link();
  const TerminalSize needed = invitation_extent(link);
  for (const TerminalSize small : {TerminalSize{80, 24}, TerminalSize{needed.columns - 1, 100}}) {
    SCOPED_TRACE(std::to_string(small.columns) + "x" + std::to_string(small.rows));
    {
      TerminalInvitations shown(out, small, scratch.path());
      shown.show(link);
      const std::string text = take();
      EXPECT_THAT(text, HasSubstr("too small for the code"));
      EXPECT_THAT(text, HasSubstr("\n" + link + "\n"));
      EXPECT_THAT(text, HasSubstr((scratch / kPairingPicture).string()));
      EXPECT_THAT(text, Not(HasSubstr("\u2580")));
      const fs::path picture = scratch / kPairingPicture;
      ASSERT_TRUE(fs::exists(picture));
      EXPECT_EQ(fs::status(picture).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(testing::scanned_text(picture), link);
      shown.show("");  // a phone paired: the picture goes
      EXPECT_FALSE(fs::exists(picture));
      shown.show(fresh_link());
      EXPECT_TRUE(fs::exists(picture));
    }
    EXPECT_FALSE(fs::exists(scratch / kPairingPicture));  // and at the end of the run
  }
}

}  // namespace
}  // namespace corvane

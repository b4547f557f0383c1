#include "receiver/pairing/terminal_qr.hpp"

#include <ostream>
#include <system_error>
#include <vector>

#include "receiver/base/private_files.hpp"
#include "receiver/pairing/pairing_image.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr int kQuietZone = 2;
// The empty line, the prompt and the privacy line around the code.
constexpr int kLinesAround = 3;

// Foreground and background colours of one cell: bright white for light modules, black for dark.
const char* cell(bool top_dark, bool bottom_dark) {
  if (top_dark) return bottom_dark ? "\x1b[30;40m" : "\x1b[30;107m";
  return bottom_dark ? "\x1b[97;40m" : "\x1b[97;107m";
}

}  // namespace

std::string coloured_terminal_qr(std::string_view link) {
  const std::vector<std::vector<bool>> grid = qr_modules(link, kQuietZone);
  const std::size_t size = grid.size();
  std::string text;
  for (std::size_t y = 0; y < size; y += 2) {
    const char* last = nullptr;
    for (std::size_t x = 0; x < size; ++x) {
      // Below the last row lies the quiet zone's colour too, so the code ends on light.
      const char* colours = cell(grid[y][x], y + 1 < size && grid[y + 1][x]);
      if (colours != last) text += colours;
      last = colours;
      text += "\u2580";
    }
    text += "\x1b[0m\n";
  }
  return text;
}

TerminalSize invitation_extent(std::string_view link) {
  const int size = static_cast<int>(qr_modules(link, kQuietZone).size());
  return {size, (size + 1) / 2 + kLinesAround};
}

TerminalInvitations::TerminalInvitations(std::ostream& out, std::optional<TerminalSize> terminal,
                                         fs::path directory)
    : out_(out), terminal_(terminal), picture_(std::move(directory) / kPairingPicture) {}

TerminalInvitations::~TerminalInvitations() { remove_picture(); }

void TerminalInvitations::remove_picture() {
  if (!picture_written_) return;
  std::error_code ignored;
  fs::remove(picture_, ignored);
  picture_written_ = false;
}

void TerminalInvitations::line(std::string_view text) {
  out_ << text << "\n" << std::flush;
  drawn_lines_ = 0;
}

void TerminalInvitations::show(const std::string& link) {
  if (link.empty()) {
    offered_ = false;
    remove_picture();
    return;
  }
  if (!offered_) {
    offered_ = true;
    print_whole(link);
    return;
  }
  if (terminal_ && drawn_lines_ > 0) {
    // Up to the empty line above the last code, then everything below it cleared.
    out_ << "\x1b[" << drawn_lines_ << "F\x1b[J";
    print_whole(link);
    return;
  }
  if (!terminal_) {
    line("The pairing code was renewed; pairing-code.json in the profile folder holds the current one.");
    return;
  }
  print_whole(link);
}

void TerminalInvitations::print_whole(const std::string& link) {
  const TerminalSize needed = invitation_extent(link);
  out_ << '\n' << std::flush;
  out_ << kScanPrompt << '\n' << std::flush;
  int lines = 2;
  const bool fits = !terminal_ || terminal_->rows == 0 ||
                    (terminal_->rows >= needed.rows && terminal_->columns >= needed.columns);
  if (fits) {
    const std::string code = terminal_ ? coloured_terminal_qr(link) : terminal_qr(link);
    for (std::size_t start = 0; start < code.size();) {
      const std::size_t end = code.find('\n', start) + 1;
      out_ << std::string_view(code).substr(start, end - start) << std::flush;
      start = end;
    }
    lines += needed.rows - kLinesAround;
  } else {
    // A cut-off code scans as nothing; the link and a picture of the code do.
    out_ << "This terminal is too small for the code (it needs " << needed.columns << " columns and " << needed.rows
         << " lines; it has " << terminal_->columns << " and " << terminal_->rows << ").\n";
    out_ << "Enlarge it or use a smaller font, or open the link on the phone:\n" << link << "\n";
    lines += 3;
    try {
      remove_picture();
      create_new_file(picture_);
      picture_written_ = true;
      write_synced(picture_, pairing_png(link));
      out_ << "A picture of the code to scan from another screen: " << picture_.string() << "\n";
      lines += 1;
    } catch (const std::system_error&) {  // the link above still pairs
    }
    out_ << std::flush;
  }
  out_ << kPrivacyLine << '\n' << std::flush;
  drawn_lines_ = lines + 1;
}

}  // namespace corvane

// The invitation in the headless terminal: the QR code in explicit colours, so that it reads on a
// light terminal as well as a dark one, or, when the terminal is too small for it, the link and a
// picture of the code to open instead of a cut-off code.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr const char* kScanPrompt = "Scan in Corvane on the same Wi-Fi (expires in two minutes):";
inline constexpr const char* kPrivacyLine = "Pairing credentials are private. Keep this terminal off shared logs.";
// The picture of the code beside the other data files, while the terminal cannot show the code.
inline constexpr const char* kPairingPicture = "pairing-code.png";

struct TerminalSize {
  int columns = 0;
  int rows = 0;
};

// The size of the terminal standard output writes to; none when it is no terminal.
std::optional<TerminalSize> output_terminal();

// The link's QR code with explicit colours: each character is an upper half block whose foreground is
// the upper module and whose background the lower one (bright white or black), then a colour reset
// and "\n". Two module rows per line, a quiet zone of 2 modules.
std::string coloured_terminal_qr(std::string_view link);

// Lines and columns that the whole invitation takes: the empty line, the prompt, the code and the
// privacy line.
TerminalSize invitation_extent(std::string_view link);

// What the headless run prints of its invitations, on one terminal.
class TerminalInvitations {
 public:
  // `terminal`: the terminal's size, none when the output is a file or a pipe. The picture, when
  // one is needed, goes to `directory`.
  TerminalInvitations(std::ostream& out, std::optional<TerminalSize> terminal, std::filesystem::path directory);
  // Removes the picture.
  ~TerminalInvitations();
  TerminalInvitations(const TerminalInvitations&) = delete;
  TerminalInvitations& operator=(const TerminalInvitations&) = delete;

  // A new link, or "" when none is on offer (a phone paired, or the run ends). A renewal of the
  // code shown last is drawn over it on a terminal, and is one line elsewhere; any other link is
  // printed as a whole invitation.
  void show(const std::string& link);
  // Any other line, printed below what is there.
  void line(std::string_view text);

 private:
  void print_whole(const std::string& link);
  void remove_picture();

  std::ostream& out_;
  std::optional<TerminalSize> terminal_;
  std::filesystem::path picture_;
  bool picture_written_ = false;
  // Lines of the code printed last, when nothing was printed below it since (0 otherwise).
  int drawn_lines_ = 0;
  // A code has been offered since the last pairing or start.
  bool offered_ = false;
};

}  // namespace corvane

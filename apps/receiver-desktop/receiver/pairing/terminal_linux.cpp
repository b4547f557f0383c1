#include <sys/ioctl.h>
#include <unistd.h>

#include "receiver/pairing/terminal_qr.hpp"

namespace corvane {

std::optional<TerminalSize> output_terminal() {
  if (!isatty(STDOUT_FILENO)) return std::nullopt;
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return TerminalSize{};
  return TerminalSize{size.ws_col, size.ws_row};
}

}  // namespace corvane

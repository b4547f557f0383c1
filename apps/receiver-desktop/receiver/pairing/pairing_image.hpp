// The invitation link as a QR code: a PNG image, the shared pairing-code.json and the terminal text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/base/base64.hpp"
#include "receiver/base/clock.hpp"

namespace corvane {

// The link's QR code (smallest version at level M) as PNG bytes: 6 x 6 pixels per module, a light
// border of 4 modules, dark modules on light. Pure; thread-safe.
std::string pairing_png(std::string_view link);

// The module grid of the link's QR code (smallest version at level M), true for dark modules, with
// `border` light modules on every side; indexed [row][column].
std::vector<std::vector<bool>> qr_modules(std::string_view link, int border);

// The link's QR code as terminal text for a dark background: light modules are drawn, dark ones
// left blank; half-block characters carry two module rows per line; a quiet zone of 2 modules. Each
// line ends with "\n".
std::string terminal_qr(std::string_view link);

// Prints an invitation in the terminal: an empty line, the scan prompt, the code and the privacy
// reminder, each flushed.
void display_invitation(std::string_view link);
void display_invitation(std::string_view link, std::ostream& out);

// Keeps pairing-code.json in the profile directory in step with the open invitation, so the local
// agent can show the current code. Used from one thread only (the server's profile worker).
class PairingImage {
 public:
  using Renderer = std::function<std::string(std::string_view)>;

  explicit PairingImage(const std::filesystem::path& directory, Clock wall = corvane::wall,
                        Renderer render = pairing_png);

  // Writes the file for `link`, which expires at `expires` (Unix seconds); an empty link or an
  // expired one removes it instead. A link is rendered once however often it is published.
  // Operating-system failures propagate; a failed write leaves the previous file whole.
  void publish(const std::string& link, std::int64_t expires);

  // Forgets the rendered link and removes the file; a missing file is not an error.
  void clear();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  Clock wall_;
  Renderer render_;
  std::string cached_link_;
  std::string cached_png_;
};

}  // namespace corvane

// The standard output of a shell command, and what a phone's scanner reads from an image (zbarimg).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace corvane::testing {

// Everything `command` writes to standard output ("" when it cannot be started).
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// The text of the QR code in `image`, without the final line feed ("" when none is found).
inline std::string scanned_text(const std::filesystem::path& image) {
  std::string text = command_output("zbarimg -q --raw '" + image.string() + "' 2>/dev/null");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace corvane::testing

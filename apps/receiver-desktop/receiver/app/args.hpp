// The parsed command line: one record that the receiver run and the window read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct Args {
  std::optional<std::string> address;              // validated when the run starts
  int port = 0;                                    // 0: the saved port (a saved 0 lets the system choose)
  std::filesystem::path data_dir;                  // data_directory() unless given
  std::optional<std::filesystem::path> profile_dir;  // absent: data_dir / "profiles"
  std::vector<std::filesystem::path> wow_dirs;     // at most eight
  std::string transport = "wss";                   // "wss" or "udp"
  bool headless = false;
  bool no_consoleport_sync = false;
  std::optional<std::string> oauth_callback;
  std::optional<std::filesystem::path> gui_smoke;
  bool native_self_test = false;
  bool register_protocol = false;
  bool install_user = false;
  bool uninstall_user = false;
  bool background = false;
  std::optional<std::string> uri;                  // positional: the desktop entry's callback URI
  bool dry_run = false;
  bool self_test = false;
};

}  // namespace corvane

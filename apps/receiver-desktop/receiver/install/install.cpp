#include "receiver/install/install.hpp"

#include <cstdlib>
#include <string>

#include "receiver/base/errors.hpp"
#include "receiver/base/paths.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

void check_entry_text(std::string_view text) {
  if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) throw ValueError(kInvalidEntryPath);
}

std::string exec_argument(std::string_view argument) {
  check_entry_text(argument);
  std::string quoted = "\"";
  for (char c : argument) {
    switch (c) {
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      case '`': quoted += "\\`"; break;
      case '$': quoted += "\\$"; break;
      case '%': quoted += "%%"; break;
      default: quoted += c;
    }
  }
  return quoted + "\"";
}

std::string windows_argument(std::string_view argument) {
  const bool quote = argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes mean themselves unless a quote follows them.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(quote ? 2 * backslashes : backslashes, '\\');
  if (quote) out += '"';
  return out;
}

template <class Quote>
std::string joined(const std::vector<std::string>& arguments, Quote quote) {
  std::string text;
  for (const std::string& argument : arguments) {
    if (!text.empty()) text += ' ';
    text += quote(argument);
  }
  return text;
}

}  // namespace

std::string_view receiver_version() { return CORVANE_VERSION; }

std::vector<std::string> launch_command() { return {to_utf8(executable_path())}; }

std::vector<std::string> autostart_command(bool dry_run) {
  std::vector<std::string> command = stable_launch_command();
  if (dry_run) command.emplace_back("--dry-run");
  return command;
}

std::string data_directory_note(const fs::path& data_dir) {
  return "Your data (the pairing key, settings and profiles) stays in " + to_utf8(data_dir) +
         "; to remove it too, delete that folder once the receiver has ended.\n";
}

std::string desktop_exec(const std::vector<std::string>& arguments) { return joined(arguments, exec_argument); }

std::string desktop_entry(const std::vector<std::string>& command, const std::optional<fs::path>& icon,
                          bool background) {
  std::string exec;
  if (background) {
    std::vector<std::string> arguments = command;
    arguments.emplace_back("--background");
    exec = desktop_exec(arguments);
  } else {
    exec = desktop_exec(command) + " %u";
  }
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Corvane Receiver\n"
      "Comment=Use your phone as a gamepad\n"
      "Exec=" + exec + "\n"
      "Terminal=false\n"
      "Categories=Game;Utility;\n"
      "MimeType=x-scheme-handler/corvane-receiver;\n";
  if (icon && !background) {
    const std::string path = to_utf8(*icon);
    check_entry_text(path);
    entry += "Icon=" + path + "\n";
  }
  return entry;
}

std::string windows_command_line(const std::vector<std::string>& arguments) {
  return joined(arguments, windows_argument);
}

std::string windows_protocol_command(const std::vector<std::string>& command) {
  return windows_command_line(command) + " --oauth-callback \"%1\"";
}

std::string windows_autostart_command(const std::vector<std::string>& command) {
  std::vector<std::string> arguments = command;
  arguments.emplace_back("--background");
  return windows_command_line(arguments);
}

fs::path xdg_home(const char* value, const std::function<fs::path()>& home, const fs::path& fallback) {
  if (value != nullptr && *value != '\0') return fs::path(value);
  return home() / fallback;
}

fs::path data_home() { return xdg_home(std::getenv("XDG_DATA_HOME"), home_directory, ".local/share"); }

fs::path config_home() { return xdg_home(std::getenv("XDG_CONFIG_HOME"), home_directory, ".config"); }

InstallPaths install_paths(const fs::path& home, const fs::path& data, const fs::path& config) {
  const std::string entry = std::string(kDesktopId) + ".desktop";
  InstallPaths paths;
  paths.application_entry = data / "applications" / entry;
  paths.autostart_entry = config / "autostart" / entry;
  paths.installation_root = data / "corvane" / "receiver";
  paths.version_directory = paths.installation_root / path_from_utf8(std::string(receiver_version()));
  paths.installed_executable = paths.version_directory / "corvane-receiver";
  paths.command_link = home / ".local" / "bin" / "corvane-receiver";
  return paths;
}

InstallPaths install_paths() { return install_paths(home_directory(), data_home(), config_home()); }

bool packaged_executable(const fs::path& executable) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(executable, ec);
  if (ec || resolved.filename() != "corvane-receiver") return false;
  const fs::path folder = resolved.parent_path();
  return fs::is_regular_file(folder / "libcorvane-core.so", ec) && fs::is_regular_file(folder / "BuiltInProfiles.json", ec);
}

}  // namespace corvane

// Per-user desktop integration: the corvane-receiver URI scheme, the Linux per-user installation
// with its applications-menu entry and command link, and start at sign-in. None of it needs
// administrator rights. Windows keeps the scheme and start at sign-in in the per-user registry; its
// installation is the setup program's job.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The desktop identifier: the name of both desktop entries (without ".desktop") and the window's
// desktop file name.
inline constexpr const char* kDesktopId = "corvane-receiver";
inline constexpr const char* kUriScheme = "corvane-receiver";
// The Run value that starts the receiver at sign-in on Windows.
inline constexpr const char* kRunValueName = "CorvaneReceiver";

inline constexpr const char* kInvalidEntryPath = "Invalid desktop-entry path";
inline constexpr const char* kInstallXdgUtils = "Install xdg-utils to register browser sign-in callbacks";
inline constexpr const char* kInstallRefused =
    "Use the packaged Linux receiver with --install-user, or the Windows setup executable";
inline constexpr const char* kUninstallRefused =
    "Use the installed Linux receiver with --uninstall-user, or Windows Apps settings";
inline constexpr const char* kNotInstalledCopy = "This executable is not in the per-user Corvane installation directory";
inline constexpr const char* kInstalled = "Installed Corvane Receiver for this user. Open it from your applications menu.";
inline constexpr const char* kUninstalled =
    "Removed Corvane Receiver for this user. Your profiles and the other files in its data directory were kept.";

// How long xdg-mime may take to make our entry the scheme's handler.
inline constexpr std::chrono::milliseconds kXdgMimeLimit{10000};

// The receiver's version; it names the version directory of a per-user installation.
std::string_view receiver_version();

// ---- Pure texts ----------------------------------------------------------------------------------

// The program and arguments that start this receiver: the running executable's path, no arguments.
std::vector<std::string> launch_command();

// The arguments quoted for a desktop entry's Exec key and joined by single spaces. Each argument:
// backslash, double quote, backtick and dollar sign escaped by a backslash, percent doubled, the
// whole in double quotes. Fails with ValueError kInvalidEntryPath for a line feed, carriage return
// or NUL.
std::string desktop_exec(const std::vector<std::string>& arguments);

// A desktop entry that starts `command`. The application entry (background false) passes the opened
// URI through the field code %u and names `icon` when given; the start-at-sign-in entry appends
// --background to the command and has no icon line. Fails like desktop_exec, also for the icon.
std::string desktop_entry(const std::vector<std::string>& command, const std::optional<std::filesystem::path>& icon,
                          bool background = false);

// The Microsoft C runtime's command-line quoting: an argument that is empty or holds a space or tab
// goes in double quotes; a double quote is escaped by a backslash, with the backslashes before it
// doubled, and so are the backslashes that end a quoted argument. Joined by single spaces.
std::string windows_command_line(const std::vector<std::string>& arguments);

// The registry's open command for the scheme: the quoted command and --oauth-callback "%1".
std::string windows_protocol_command(const std::vector<std::string>& command);
// The registry's start-at-sign-in command: the command and --background, quoted.
std::string windows_autostart_command(const std::vector<std::string>& command);

// ---- XDG places (Linux) --------------------------------------------------------------------------

// The base-directory rule: `value` when it is set and not empty, else `fallback` in the home folder
// (looked up only then).
std::filesystem::path xdg_home(const char* value, const std::function<std::filesystem::path()>& home,
                               const std::filesystem::path& fallback);

// XDG_DATA_HOME, or ~/.local/share when unset or empty.
std::filesystem::path data_home();
// XDG_CONFIG_HOME, or ~/.config when unset or empty.
std::filesystem::path config_home();

// Where the per-user integration lives, for the home folder and the two XDG homes.
struct InstallPaths {
  std::filesystem::path application_entry;     // data home/applications/corvane-receiver.desktop
  std::filesystem::path autostart_entry;       // config home/autostart/corvane-receiver.desktop
  std::filesystem::path installation_root;     // data home/corvane/receiver
  std::filesystem::path version_directory;     // installation root/<version>
  std::filesystem::path installed_executable;  // version directory/corvane-receiver
  std::filesystem::path command_link;          // home/.local/bin/corvane-receiver
};
InstallPaths install_paths(const std::filesystem::path& home, const std::filesystem::path& data_home,
                           const std::filesystem::path& config_home);
// The same from the environment.
InstallPaths install_paths();

// True when `executable` is the packaged receiver: it is named corvane-receiver and the folder that
// holds it (links resolved) also holds the core library and BuiltInProfiles.json, without which a
// copy of that folder would not start.
bool packaged_executable(const std::filesystem::path& executable);

// ---- Operations ----------------------------------------------------------------------------------

// Registers the corvane-receiver scheme for this user to start `command` (the launch command by
// default). Linux: writes the application entry (with the Icon.png beside the command's program when
// there is one), then runs `xdg-mime default` within `limit`; fails with RuntimeFailure
// kInstallXdgUtils when xdg-mime is not on the search path (the entry stays), RuntimeFailure when it
// exits non-zero, TimeoutError when it runs over `limit`. Windows: the three values under
// HKEY_CURRENT_USER\Software\Classes\corvane-receiver. Elsewhere: RuntimeFailure. File and registry
// failures are std::system_error. Prints nothing.
void register_protocol();
void register_protocol(const std::vector<std::string>& command, std::chrono::milliseconds limit = kXdgMimeLimit);

// Installs the packaged application beside `executable` (the running one by default) into the
// version directory, registers the scheme for the installed copy, moves a start-at-sign-in entry of
// an installed version to it, makes the command link, and prints kInstalled on `out`. Fails with
// RuntimeFailure kInstallRefused outside Linux or when not run as the packaged executable.
void install_user();
void install_user(const std::filesystem::path& executable, std::ostream& out);

// Removes the installed version that holds `executable` (the running one by default) and the entries
// and link that belong to it, keeping the data directory, and prints kUninstalled on `out`. Fails
// with RuntimeFailure kUninstallRefused outside Linux or when not run as the packaged executable,
// and kNotInstalledCopy when the executable is not in a version directory of the installation.
void uninstall_user();
void uninstall_user(const std::filesystem::path& executable, std::ostream& out);

// Start at sign-in. Windows: the Run value CorvaneReceiver (a missing key, value or any read failure
// reads as off). Linux: the start-at-sign-in entry for the launch command. Switching off what is
// already off succeeds. set_autostart fails with std::system_error, or RuntimeFailure on a system
// that has neither.
bool autostart_enabled();
void set_autostart(bool enabled, bool dry_run = false);
// What start at sign-in runs: the stable command of this installation (on Linux /usr/bin/corvane-receiver
// for the package, ~/.local/bin/corvane-receiver for a per-user installation, else this executable),
// --dry-run when the run is a dry run, and --background.
std::vector<std::string> autostart_command(bool dry_run);
// The command through which this executable is reached for good (the first part of the above).
std::vector<std::string> stable_launch_command();
// The lines that say where the data directory is and how to remove it (it holds the pairing key).
std::string data_directory_note(const std::filesystem::path& data_dir);

}  // namespace corvane

// The executable's entry: options, mode dispatch, the start-up failure exit.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/app/args.hpp"
#include "receiver/base/errors.hpp"
#include "receiver/base/json.hpp"
#include "receiver/base/paths.hpp"

namespace corvane {

int main(int argc, char** argv);

// ---- Command line --------------------------------------------------------------------------------

// A command line the parser refuses: reported as the usage line and this message, status 2.
class UsageError : public ValueError {
 public:
  using ValueError::ValueError;
};

struct Command {
  Args args;
  bool help = false;     // -h/--help: print help_text() and exit 0; args is then not filled
  bool version = false;  // --version: print the version and exit 0; args is then not filled
};

// Parses the arguments after the program name. Long options may be abbreviated to any unambiguous
// prefix. Throws UsageError for anything the parser refuses and for the option checks (port range,
// at most eight WoW folders). Reads VELLORO_PROFILE_DIR, and data_directory() when --data-dir is
// absent.
Command parse_command_line(const std::vector<std::string>& arguments);

std::string usage_line(std::string_view program);
// The help listing: usage line, description and every option that is not hidden, in order.
std::string help_text(std::string_view program);

// The whole command line, the program first, as UTF-8: argv on Linux; on Windows the wide command
// line, since argv there is in the ANSI code page, which cannot hold every path or link.
std::vector<std::string> command_line(int argc, char** argv);

// ---- Windows console -----------------------------------------------------------------------------

// True when one of the arguments is exactly an option whose output belongs in the parent's console.
bool wants_console(const std::vector<std::string>& arguments);

// On Windows, when the process has no standard output and wants_console(), attaches to the parent
// process's console and reopens standard output and error on it. Does nothing elsewhere.
void attach_parent_console(const std::vector<std::string>& arguments);

// ---- Windowed-mode settings ----------------------------------------------------------------------

using AddressCheck = std::function<std::string(std::string_view)>;

// Reads settings.json in `data_dir` (ordinary JSON; unreadable, unparsable or not an object counts as
// an empty object, silently) and applies wowDirs, address and syncEnabled to `args` where the command
// line left them open. `check` normalises a private IPv4 address or throws (private_ipv4 in the
// product). Returns the whole object for the window.
json::Object apply_settings(Args& args, const std::filesystem::path& data_dir, const AddressCheck& check);

// ---- Modes ---------------------------------------------------------------------------------------

// The entry point of every mode, so that dispatch can be driven with stand-ins.
struct Modes {
  std::function<void(const std::filesystem::path& data_dir, const std::string& callback)> forward_callback;
  std::function<void(bool native)> selftest;
  std::function<void()> install_user;
  std::function<void()> uninstall_user;
  std::function<void()> register_protocol;
  std::function<void(Args& args, const std::filesystem::path& path)> smoke;
  std::function<int(Args& args, json::Object& settings)> run_gui;
  std::function<void(const Args& args)> run;
  AddressCheck address_check;  // used by the windowed mode's settings
};

// The entry points of this build.
Modes default_modes();

// Runs the first matching mode; returns the windowed mode's result, else 0. Failures propagate.
int dispatch(Args& args, const Modes& modes);

// The whole start-up: parses `arguments` (without the program name), dispatches, and turns usage
// errors (status 2) and start-up failures (status 1) into their messages on `err`. Help goes to `out`.
int run_main(std::string_view program, const std::vector<std::string>& arguments, const Modes& modes,
             std::ostream& out, std::ostream& err);

// The start-up failure message for a failure's text: the advice on a line of its own (when there is
// any), then the two closing lines.
std::string startup_failure(std::string_view what, std::string_view advice = {});

}  // namespace corvane

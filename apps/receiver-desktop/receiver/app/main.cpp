#include "receiver/app/main.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <memory>
#include <sstream>

#include <boost/make_shared.hpp>
#include <boost/program_options.hpp>

#include "receiver/app/advice.hpp"
#include "receiver/app/run.hpp"
#include "receiver/app/window_module.hpp"
#include "receiver/base/descriptor_limit.hpp"
#include "receiver/base/file_stamp.hpp"
#include "receiver/base/tls_library.hpp"
#include "receiver/base/utf8.hpp"
#include "receiver/cloud/broker.hpp"
#include "receiver/install/install.hpp"
#include "receiver/diagnostics/selftest.hpp"
#include "receiver/pairing/pairing.hpp"

namespace corvane {

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDescription = "Corvane Receiver: your phone as a gamepad for this computer";
constexpr std::size_t kMaxWowDirs = 8;
constexpr std::size_t kMaxWowDirBytes = 4096;
// settings.json is written by the window and holds a few short fields; anything far larger is not ours.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

struct OptionSpec {
  const char* name;
  const po::value_semantic* semantic;  // nullptr: a plain switch such as --help
  const char* help;                    // nullptr: listed without a help text
  bool hidden;
};

// Every option in listing order; hidden ones are parsed (and take part in prefix matching) but not
// listed. Built afresh for each parse because options_description takes ownership of the semantics.
struct Options {
  po::options_description all;
  // Wide enough that every help text stays on its option's line.
  po::options_description visible{kDescription, 110, 60};
};

std::unique_ptr<Options> make_options() {
  auto options = std::make_unique<Options>();
  const OptionSpec specs[] = {
      {"help,h", nullptr, "show this help message and exit", false},
      {"version", nullptr, "show the version and exit", false},
      {"address", po::value<std::string>()->value_name("ADDRESS"),
       "Private IPv4 address of this computer on the phone Wi-Fi", false},
      // Signed, so that a negative port reaches the range check instead of failing as text.
      {"port", po::value<long long>()->value_name("PORT"),
       "WSS port (default: saved port, or an available port on first launch)", false},
      {"data-dir", po::value<std::string>()->value_name("DIR"), nullptr, false},
      {"profile-dir", po::value<std::string>()->value_name("DIR"),
       "Local-agent profile store (default: data directory / profiles)", false},
      {"wow-dir", po::value<std::vector<std::string>>()->composing()->value_name("DIR"),
       "WoW install/client folder for saved ConsolePort sync; may be repeated", false},
      {"transport", po::value<std::string>()->value_name("{wss,udp}"),
       "Input transport (UDP uses AES-GCM with WSS control/fallback)", false},
      {"headless", po::bool_switch(), "Use a terminal instead of the pairing window and tray", false},
      {"no-consoleport-sync", po::bool_switch(), nullptr, false},
      {"oauth-callback", po::value<std::string>()->value_name("URI"), nullptr, true},
      {"gui-smoke", po::value<std::string>()->value_name("PATH"), nullptr, true},
      {"native-self-test", po::bool_switch(),
       "Verify real virtual-gamepad state through the OS; requires the driver", false},
      {"register-protocol", po::bool_switch(), "Register browser sign-in callbacks for this user", false},
      {"install-user", po::bool_switch(), "Install the packaged Linux application for this user", false},
      {"uninstall-user", po::bool_switch(), "Remove the installed Linux application and retain user data", false},
      {"background", po::bool_switch(), "Start in the tray when a system tray is available", false},
      {"dry-run", po::bool_switch(), "Pair normally but emit no native gamepad input", false},
      {"self-test", po::bool_switch(), "Check TLS and input protocol on loopback with no native output", false},
  };
  for (const OptionSpec& spec : specs) {
    const char* help = spec.help ? spec.help : "";
    // Both lists share the one description, which owns the semantic.
    boost::shared_ptr<po::option_description> option;
    if (spec.semantic) {
      option = boost::make_shared<po::option_description>(spec.name, spec.semantic, help);
    } else {
      option = boost::make_shared<po::option_description>(spec.name, new po::untyped_value(true), help);
    }
    options->all.add(option);
    if (!spec.hidden) options->visible.add(option);
  }
  return options;
}

template <typename T>
std::optional<T> optional_value(const po::variables_map& vm, const char* name) {
  if (!vm.count(name)) return std::nullopt;
  return vm[name].as<T>();
}

std::optional<fs::path> optional_path(const po::variables_map& vm, const char* name) {
  if (auto text = optional_value<std::string>(vm, name)) return path_from_utf8(*text);
  return std::nullopt;
}

std::optional<json::Object> read_settings(const fs::path& file) {
  try {
    json::Value value = json::parse_json(bounded_read(file, kMaxSettingsBytes).bytes);
    if (!value.is_object()) return std::nullopt;
    return std::move(value.as_object());
  } catch (const std::system_error&) {  // missing, unreadable or no regular file: no settings
  } catch (const ValueError&) {         // too large or no JSON object
  }
  return std::nullopt;
}

// wowDirs applies only as a whole: an array of at most eight strings of 1 to 4096 bytes. The reader
// keeps an unpaired surrogate escape as it came; such a string names no folder, and on Windows
// turning it into a path would fail and stop the start.
std::optional<std::vector<fs::path>> settings_wow_dirs(const json::Object& settings) {
  const json::Value* value = settings.find("wowDirs");
  if (!value) return std::vector<fs::path>{};
  if (!value->is_array() || value->as_array().size() > kMaxWowDirs) return std::nullopt;
  std::vector<fs::path> dirs;
  for (const json::Value& item : value->as_array()) {
    if (!item.is_string()) return std::nullopt;
    const std::string& text = item.as_string();
    if (text.empty() || text.size() > kMaxWowDirBytes || !utf8::valid(text)) return std::nullopt;
    dirs.push_back(path_from_utf8(text));
  }
  return dirs;
}


}  // namespace

// ---- Command line --------------------------------------------------------------------------------

std::string usage_line(std::string_view program) {
  return "usage: " + std::string(program) + " [-h] [options] [uri]";
}

std::string help_text(std::string_view program) {
  auto options = make_options();
  std::ostringstream text;
  text << usage_line(program) << "\n\n" << options->visible;
  return text.str();
}

// Program_options refuses "--name=" with nothing after the sign; the receiver reads it as an empty
// value (an empty --oauth-callback= then falls back to the positional URI). Rewritten as "--name"
// and "" for options that take a value; anything after "--" stays as it is.
std::vector<std::string> with_empty_values(const std::vector<std::string>& arguments, const po::options_description& all) {
  std::vector<std::string> out;
  bool options_end = false;
  for (const std::string& argument : arguments) {
    options_end = options_end || argument == "--";
    const bool empty_value = !options_end && argument.size() > 3 && argument.rfind("--", 0) == 0 &&
                             argument.back() == '=' && argument.find('=') == argument.size() - 1;
    const po::option_description* option =
        empty_value ? all.find_nothrow(argument.substr(2, argument.size() - 3), true) : nullptr;
    if (option && option->semantic()->max_tokens() > 0) {
      out.push_back(argument.substr(0, argument.size() - 1));
      out.emplace_back();
    } else {
      out.push_back(argument);
    }
  }
  return out;
}

Command parse_command_line(const std::vector<std::string>& arguments) {
  auto options = make_options();
  po::variables_map vm;
  std::vector<std::string> positional;
  try {
    // The default style guesses unambiguous prefixes of long options, hidden ones included.
    po::parsed_options parsed = po::command_line_parser(with_empty_values(arguments, options->all))
                                    .options(options->all)
                                    .style(po::command_line_style::default_style)
                                    .run();
    // Without a positional description the parser hands positional words back untouched, which
    // keeps `uri` from also becoming an option name that prefixes could reach.
    for (const po::option& option : parsed.options) {
      if (option.string_key.empty() && option.position_key >= 0) {
        positional.insert(positional.end(), option.value.begin(), option.value.end());
      }
    }
    po::store(parsed, vm);
    po::notify(vm);
  } catch (const po::error& e) {
    throw UsageError(e.what());
  }

  Command command;
  if (vm.count("help")) {
    command.help = true;
    return command;
  }
  if (vm.count("version")) {
    command.version = true;
    return command;
  }
  if (positional.size() > 1) {
    std::string extra;
    for (std::size_t i = 1; i < positional.size(); ++i) extra += (i > 1 ? " " : "") + positional[i];
    throw UsageError("unrecognized arguments: " + extra);
  }

  Args& args = command.args;
  if (auto port = optional_value<long long>(vm, "port")) {
    if (*port < 0 || *port > 65535) throw UsageError("port must be between 0 and 65535");
    args.port = static_cast<int>(*port);
  }
  if (auto dirs = optional_value<std::vector<std::string>>(vm, "wow-dir")) {
    if (dirs->size() > kMaxWowDirs) throw UsageError("at most eight WoW roots are supported");
    for (const std::string& dir : *dirs) args.wow_dirs.push_back(path_from_utf8(dir));
  }
  if (auto transport = optional_value<std::string>(vm, "transport")) {
    if (*transport != "wss" && *transport != "udp") throw UsageError("transport must be wss or udp");
    args.transport = *transport;
  }
  args.address = optional_value<std::string>(vm, "address");
  args.profile_dir = optional_path(vm, "profile-dir");
  if (!args.profile_dir) {
    // An empty variable names no directory (it would otherwise mean the working directory).
    std::optional<fs::path> env = environment_path("VELLORO_PROFILE_DIR");
    if (env && !env->empty()) args.profile_dir = std::move(env);
  }
  args.oauth_callback = optional_value<std::string>(vm, "oauth-callback");
  args.gui_smoke = optional_path(vm, "gui-smoke");
  if (!positional.empty()) args.uri = positional.front();
  args.headless = vm["headless"].as<bool>();
  args.no_consoleport_sync = vm["no-consoleport-sync"].as<bool>();
  args.native_self_test = vm["native-self-test"].as<bool>();
  args.register_protocol = vm["register-protocol"].as<bool>();
  args.install_user = vm["install-user"].as<bool>();
  args.uninstall_user = vm["uninstall-user"].as<bool>();
  args.background = vm["background"].as<bool>();
  args.dry_run = vm["dry-run"].as<bool>();
  args.self_test = vm["self-test"].as<bool>();
  // Last: finding the default may consult the system, and a usage error should come first.
  if (auto dir = optional_path(vm, "data-dir")) {
    args.data_dir = *dir;
  } else {
    args.data_dir = data_directory();
  }
  return command;
}

// ---- Windows console -----------------------------------------------------------------------------

bool wants_console(const std::vector<std::string>& arguments) {
  static constexpr std::array<std::string_view, 5> kConsoleOptions = {
      "--headless", "--self-test", "--native-self-test", "--help", "--register-protocol"};
  return std::any_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
    return std::find(kConsoleOptions.begin(), kConsoleOptions.end(), argument) != kConsoleOptions.end();
  });
}

// ---- Windowed-mode settings ----------------------------------------------------------------------

json::Object apply_settings(Args& args, const fs::path& data_dir, const AddressCheck& check) {
  json::Object settings = read_settings(data_dir / "settings.json").value_or(json::Object{});
  if (args.wow_dirs.empty()) {
    if (auto dirs = settings_wow_dirs(settings)) args.wow_dirs = std::move(*dirs);
  }
  if (!args.address) {
    const json::Value* address = settings.find("address");
    if (address && address->is_string()) {
      try {
        args.address = check(address->as_string());
      } catch (const ValueError&) {
        // Not a private IPv4 address: the run detects one instead. Never reported.
      }
    }
  }
  const json::Value* sync = settings.find("syncEnabled");
  if (sync && sync->is_bool() && !sync->as_bool()) args.no_consoleport_sync = true;
  return settings;
}

// ---- Modes ---------------------------------------------------------------------------------------

Modes default_modes() {
  Modes modes;
  // The browser sign-in callback, handed to the receiver that runs on the same data directory.
  modes.forward_callback = forward_callback;
  // The loopback self-test, on a new event loop of its own.
  modes.selftest = [](bool native) { selftest(native); };
  // Per-user installation, its removal and the scheme registration, for the running executable.
  modes.install_user = [] { install_user(); };
  modes.uninstall_user = [] { uninstall_user(); };
  modes.register_protocol = [] { register_protocol(); };
  // The window lives in its own library, loaded only for these two modes.
  modes.smoke = [](Args& args, const fs::path& path) {
    reinterpret_cast<decltype(&corvane_smoke)>(window_symbol(kSmokeSymbol))(args, path);
  };
  modes.run_gui = [](Args& args, json::Object& settings) {
    return reinterpret_cast<decltype(&corvane_run_gui)>(window_symbol(kRunGuiSymbol))(args, settings);
  };
  modes.run = [](const Args& args) { run(args); };
  modes.address_check = private_ipv4;
  return modes;
}

int dispatch(Args& args, const Modes& modes) {
  std::string callback = args.oauth_callback.value_or("");
  if (callback.empty()) callback = args.uri.value_or("");
  if (!callback.empty()) {
    modes.forward_callback(args.data_dir, callback);
    return 0;
  }
  if (args.self_test || args.native_self_test) {
    modes.selftest(args.native_self_test);
    return 0;
  }
  if (args.install_user) {
    modes.install_user();
    return 0;
  }
  if (args.uninstall_user) {
    modes.uninstall_user();
    return 0;
  }
  if (args.register_protocol) {
    modes.register_protocol();
    return 0;
  }
  if (args.gui_smoke) {
    modes.smoke(args, *args.gui_smoke);
    return 0;
  }
  if (!args.headless) {
    json::Object settings = apply_settings(args, args.data_dir, modes.address_check);
    return modes.run_gui(args, settings);
  }
  modes.run(args);
  return 0;
}

std::string startup_failure(std::string_view what, std::string_view advice) {
  std::string text;
  if (!advice.empty()) text += std::string(advice) + "\n";
  return text + "Receiver could not start: " + std::string(what) + "\n" +
         "See apps/receiver-desktop/README.md for driver setup.\n";
}

namespace {

// The address the failed start used or would have used, for the advice; "" when none is known.
std::string address_tried(const std::vector<std::string>& arguments) {
  try {
    const Command command = parse_command_line(arguments);
    if (command.args.address) return *command.args.address;
    return route_address();
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

int run_main(std::string_view program, const std::vector<std::string>& arguments, const Modes& modes,
             std::ostream& out, std::ostream& err) {
  // Operating-system, validation and run-time failures all derive from std::runtime_error, and so
  // does the failure to load the window library.
  try {
    Command command = parse_command_line(arguments);
    if (command.help) {
      out << help_text(program) << std::flush;
      return 0;
    }
    if (command.version) {
      out << "corvane-receiver " << receiver_version() << "\n" << std::flush;
      return 0;
    }
    // The window's exit code is not the process's: the windowed mode ends with status 0 as well.
    dispatch(command.args, modes);
    return 0;
  } catch (const UsageError& e) {
    err << usage_line(program) << "\n" << program << ": error: " << e.what() << "\n" << std::flush;
    return 2;
  } catch (const std::runtime_error& e) {
    const std::string advice =
        failure_kind(e.what()) == FailureKind::address ? startup_advice(e.what(), address_tried(arguments))
                                                       : startup_advice(e.what(), "");
    err << startup_failure(e.what(), advice) << std::flush;
    return 1;
  }
}

int main(int argc, char** argv) {
  std::vector<std::string> arguments = command_line(argc, argv);
  std::string program = arguments.empty() ? std::string() : to_utf8(path_from_utf8(arguments.front()).filename());
  if (!arguments.empty()) arguments.erase(arguments.begin());
  attach_parent_console(arguments);
  raise_descriptor_limit();
  prepare_tls_library();
  if (program.empty()) program = "corvane-receiver";
  return run_main(program, arguments, default_modes(), std::cout, std::cerr);
}

}  // namespace corvane

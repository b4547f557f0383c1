#include "receiver/app/advice.hpp"
#include "receiver/app/main.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/scratch_files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Words = std::vector<std::string>;

// A fresh directory per test, removed afterwards.
struct TempDir : testing::ScratchDir {
  TempDir() : ScratchDir("corvane-main") {}
};

using testing::ScopedEnv;

// Builds eighteen words, "--wow-dir wow0" to "--wow-dir wow8": one root more than the limit of
// eight, so parsing must refuse them. The in-process usage test and the executable test share it.
Words nine_wow_dirs() {
  Words words;
  for (int i = 0; i < 9; ++i) words.insert(words.end(), {"--wow-dir", "wow" + std::to_string(i)});
  return words;
}

// ---- Parsing -------------------------------------------------------------------------------------

class ParseTest : public ::testing::Test {
 protected:
  // Declared before xdg because members are built in declaration order and xdg takes its value
  // from this path.
  TempDir state;
  ScopedEnv xdg{"XDG_STATE_HOME", state.path().c_str()};
  // An outside value of this variable would become the default of profile_dir, and the tests that
  // expect no profile directory would then depend on who runs them.
  ScopedEnv profiles{"VELLORO_PROFILE_DIR", nullptr};
};

TEST_F(ParseTest, DefaultsFollowTheOptionTable) {
  const Args args = parse_command_line({}).args;
  EXPECT_EQ(args.port, 0);
  EXPECT_EQ(args.transport, "wss");
  // The default is the "corvane" folder under XDG_STATE_HOME, which the fixture set to the scratch
  // directory.
  EXPECT_EQ(args.data_dir, state.path() / "corvane");
  EXPECT_FALSE(args.profile_dir);
  EXPECT_FALSE(args.address);
  EXPECT_TRUE(args.wow_dirs.empty());
  EXPECT_FALSE(args.headless || args.dry_run || args.self_test || args.native_self_test || args.background ||
               args.no_consoleport_sync || args.install_user || args.uninstall_user || args.register_protocol);
  EXPECT_FALSE(args.oauth_callback || args.gui_smoke || args.uri);
}

// Gives every option a value that differs from its default, so an option wired to the wrong field
// shows up. It also covers both the "--port=8765" and the two-word form, a root with a space in
// it, and the order of repeated --wow-dir options. Contradictory modes may stand together here,
// since choosing between them is left to dispatch.
TEST_F(ParseTest, EveryOptionReachesItsField) {
  const Args args = parse_command_line({"--address", "10.0.0.5", "--port=8765", "--data-dir", "/d",
                                        "--profile-dir", "/p", "--wow-dir", "/w 1", "--wow-dir", "/w2",
                                        "--transport", "udp", "--headless", "--no-consoleport-sync",
                                        "--oauth-callback", "cb", "--gui-smoke", "shot.png",
                                        "--native-self-test", "--register-protocol", "--install-user",
                                        "--uninstall-user", "--background", "--dry-run", "--self-test",
                                        "corvane-receiver://x"})
                        .args;
  EXPECT_EQ(args.address, "10.0.0.5");
  EXPECT_EQ(args.port, 8765);
  EXPECT_EQ(args.data_dir, fs::path("/d"));
  EXPECT_EQ(args.profile_dir, fs::path("/p"));
  EXPECT_EQ(args.wow_dirs, (std::vector<fs::path>{"/w 1", "/w2"}));
  EXPECT_EQ(args.transport, "udp");
  EXPECT_EQ(args.oauth_callback, "cb");
  EXPECT_EQ(args.gui_smoke, fs::path("shot.png"));
  EXPECT_EQ(args.uri, "corvane-receiver://x");
  EXPECT_TRUE(args.headless && args.no_consoleport_sync && args.native_self_test && args.register_protocol &&
              args.install_user && args.uninstall_user && args.background && args.dry_run && args.self_test);
}

TEST_F(ParseTest, AcceptedValuesAndPrefixes) {
  struct Case {
    Words words;
    std::function<bool(const Args&)> holds;
  };
  const Case cases[] = {
      {{"--port", "0"}, [](const Args& a) { return a.port == 0; }},
      {{"--port", "65535"}, [](const Args& a) { return a.port == 65535; }},
      {{"--headl"}, [](const Args& a) { return a.headless; }},
      {{"--dry"}, [](const Args& a) { return a.dry_run; }},
      {{"--no"}, [](const Args& a) { return a.no_consoleport_sync; }},
      // Hidden options take part in prefix matching too.
      {{"--oauth", "cb"}, [](const Args& a) { return a.oauth_callback == "cb"; }},
      {{"--gui-s", "x.png"}, [](const Args& a) { return a.gui_smoke == fs::path("x.png"); }},
      {{"--wow", "a", "--wow-d", "b"}, [](const Args& a) { return a.wow_dirs.size() == 2; }},
      {{"--oauth-callback", ""}, [](const Args& a) { return a.oauth_callback == ""; }},
      // "--name=" with nothing after the sign is an empty value, prefixes included.
      {{"--oauth-callback="}, [](const Args& a) { return a.oauth_callback == "" && !a.uri; }},
      {{"--oauth="}, [](const Args& a) { return a.oauth_callback == ""; }},
      {{"--oauth-callback=", "u"}, [](const Args& a) { return a.oauth_callback == "" && a.uri == "u"; }},
      {{"--", "--oauth-callback="}, [](const Args& a) { return a.uri == "--oauth-callback=" && !a.oauth_callback; }},
      {{"--", "--headless"}, [](const Args& a) { return a.uri == "--headless" && !a.headless; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_TRUE(c.holds(parse_command_line(c.words).args));
  }
  Words eight;
  for (int i = 0; i < 8; ++i) eight.insert(eight.end(), {"--wow-dir", "w" + std::to_string(i)});
  const Args args = parse_command_line(eight).args;
  ASSERT_EQ(args.wow_dirs.size(), 8u);
  EXPECT_EQ(args.wow_dirs.back(), fs::path("w7"));
}

TEST_F(ParseTest, UsageErrors) {
  struct Case {
    Words words;
    std::string message;  // a part of the error text
  };
  const Case cases[] = {
      {{"--port", "65536"}, "port must be between 0 and 65535"},
      {{"--port", "-1"}, "port must be between 0 and 65535"},
      {{"--port=-1"}, "port must be between 0 and 65535"},
      {{"--port", "99999999999999999999"}, "--port"},
      {{"--port", "80x"}, "--port"},
      {nine_wow_dirs(), "at most eight WoW roots are supported"},
      {{"--bogus"}, "--bogus"},
      {{"--port"}, "missing"},
      {{"--port="}, "--port"},
      {{"--headless="}, "--headless"},
      {{"--n"}, "ambiguous"},
      {{"--self-test", "-x"}, "-x"},
      {{"--transport", "tcp"}, "transport must be wss or udp"},
      {{"uri1", "uri2"}, "uri2"},
      {{"--port", "1", "--port", "2"}, "--port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    try {
      parse_command_line(c.words);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

// The variable supplies a default only: --profile-dir wins over it, and an empty value counts as
// no directory at all.
TEST_F(ParseTest, ProfileDirectoryDefaultsToTheEnvironment) {
  {
    ScopedEnv env("VELLORO_PROFILE_DIR", "/agent/profiles");
    EXPECT_EQ(parse_command_line({}).args.profile_dir, fs::path("/agent/profiles"));
    EXPECT_EQ(parse_command_line({"--profile-dir", "/mine"}).args.profile_dir, fs::path("/mine"));
  }
  ScopedEnv empty("VELLORO_PROFILE_DIR", "");
  EXPECT_FALSE(parse_command_line({}).args.profile_dir);
}

TEST_F(ParseTest, HelpListsVisibleOptionsInOrder) {
  EXPECT_TRUE(parse_command_line({"--help"}).help);
  EXPECT_TRUE(parse_command_line({"-h", "--port", "70000"}).help);
  const std::string text = help_text("corvane-receiver");
  EXPECT_THAT(text, StartsWith(usage_line("corvane-receiver") + "\n"));
  EXPECT_THAT(text, HasSubstr("Corvane Receiver: your phone as a gamepad for this computer"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("preview")));
  const std::vector<std::pair<std::string, std::string>> listed = {
      {"--help", "show this help message and exit"},
      {"--address", "Private IPv4 address of this computer on the phone Wi-Fi"},
      {"--port", "WSS port (default: saved port, or an available port on first launch)"},
      {"--data-dir", ""},
      {"--profile-dir", "Local-agent profile store (default: data directory / profiles)"},
      {"--wow-dir", "WoW install/client folder for saved ConsolePort sync; may be repeated"},
      {"--transport", "Input transport (UDP uses AES-GCM with WSS control/fallback)"},
      {"--headless", "Use a terminal instead of the pairing window and tray"},
      {"--no-consoleport-sync", ""},
      {"--native-self-test", "Verify real virtual-gamepad state through the OS; requires the driver"},
      {"--register-protocol", "Register browser sign-in callbacks for this user"},
      {"--install-user", "Install the packaged Linux application for this user"},
      {"--uninstall-user", "Remove the installed Linux application and retain user data"},
      {"--background", "Start in the tray when a system tray is available"},
      {"--dry-run", "Pair normally but emit no native gamepad input"},
      {"--self-test", "Check TLS and input protocol on loopback with no native output"},
  };
  std::size_t at = 0;
  for (const auto& [option, help] : listed) {
    SCOPED_TRACE(option);
    // " --name " with a following space or line end, so --self-test does not match --native-self-test.
    std::size_t found = std::string::npos;
    for (std::size_t p = text.find(option, at); p != std::string::npos; p = text.find(option, p + 1)) {
      const char before = text[p - 1];
      const char after = p + option.size() < text.size() ? text[p + option.size()] : '\n';
      if ((before == ' ' || before == '[') && (after == ' ' || after == '\n')) {
        found = p;
        break;
      }
    }
    ASSERT_NE(found, std::string::npos);
    const std::string line = text.substr(found, text.find('\n', found) - found);
    EXPECT_THAT(line, ::testing::EndsWith(help));
    at = found;
  }
  EXPECT_THAT(text, ::testing::Not(HasSubstr("oauth-callback")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("gui-smoke")));
}

// ---- Console -------------------------------------------------------------------------------------

TEST(Console, OnlyWholeOptionNamesAttach) {
  // The check works on the raw words and is stricter than the parser: "--headl" parses as
  // --headless and "-h" as help, but neither attaches. One matching word is enough, so "--dry-run
  // --self-test" attaches because of --self-test, while --dry-run beside --install-user does not.
  const std::pair<Words, bool> cases[] = {
      {{"--headless"}, true},
      {{"--dry-run", "--self-test"}, true},
      {{"--native-self-test"}, true},
      {{"--help"}, true},
      {{"--register-protocol"}, true},
      {{"-h"}, false},
      {{"--headl"}, false},
      {{"--help=1"}, false},
      {{"--install-user", "--dry-run"}, false},
      {{}, false},
  };
  for (const auto& [words, attach] : cases) {
    EXPECT_EQ(wants_console(words), attach) << ::testing::PrintToString(words);
  }
}

// ---- Dispatch ------------------------------------------------------------------------------------

// Modes that record what was called, with which arguments.
struct Recorder {
  // One entry per callback invoked. Comparing the whole vector with a single entry proves that
  // exactly one mode ran.
  std::vector<std::string> calls;
  fs::path data_dir;
  Args gui_args;
  json::Object gui_settings;
  // What the recorded window mode returns, so a test can tell its result from the exit status of
  // the process.
  int gui_result = 0;

  // The recording callbacks hold a pointer to this Recorder, so it must outlive the Modes when
  // they are called. Only address_check captures nothing and works without it.
  Modes modes() {
    Modes m;
    m.forward_callback = [this](const fs::path& dir, const std::string& uri) {
      data_dir = dir;
      calls.push_back("forward " + uri);
    };
    m.selftest = [this](bool native) { calls.push_back(native ? "selftest native" : "selftest memory"); };
    m.install_user = [this] { calls.push_back("install"); };
    m.uninstall_user = [this] { calls.push_back("uninstall"); };
    m.register_protocol = [this] { calls.push_back("register"); };
    m.smoke = [this](Args&, const fs::path& path) { calls.push_back("smoke " + path.string()); };
    m.run_gui = [this](Args& args, json::Object& settings) {
      gui_args = args;
      gui_settings = settings;
      calls.push_back("gui");
      return gui_result;
    };
    m.run = [this](const Args&) { calls.push_back("run"); };
    // Stands in for the real address check. The "checked " prefix shows that the returned text is
    // what gets applied and that the check ran at all; anything not starting with "10." throws, as
    // a refused address does.
    m.address_check = [](std::string_view text) -> std::string {
      if (text.rfind("10.", 0) == 0) return "checked " + std::string(text);
      throw ValueError("Choose an RFC1918 IPv4 address on the phone Wi-Fi network");
    };
    return m;
  }
};

TEST_F(ParseTest, DispatchTakesTheFirstMatchingMode) {
  const std::pair<Words, std::string> cases[] = {
      {{"--oauth-callback", "cb", "--self-test"}, "forward cb"},
      {{"--oauth-callback", "", "corvane-receiver://u"}, "forward corvane-receiver://u"},
      {{"--oauth-callback=", "corvane-receiver://u"}, "forward corvane-receiver://u"},
      {{"--oauth-callback=", "--self-test"}, "selftest memory"},
      {{"corvane-receiver://u", "--install-user"}, "forward corvane-receiver://u"},
      {{"--oauth-callback", "", "--self-test"}, "selftest memory"},
      {{"--self-test", "--install-user"}, "selftest memory"},
      {{"--native-self-test", "--headless"}, "selftest native"},
      {{"--self-test", "--native-self-test"}, "selftest native"},
      {{"--install-user", "--uninstall-user"}, "install"},
      {{"--uninstall-user", "--register-protocol"}, "uninstall"},
      {{"--register-protocol", "--gui-smoke", "s.png"}, "register"},
      {{"--gui-smoke", "s.png", "--headless"}, "smoke s.png"},
      {{"--dry-run"}, "gui"},
      {{"--headless", "--dry-run"}, "run"},
  };
  for (const auto& [words, call] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    Recorder recorder;
    std::ostringstream out, err;
    EXPECT_EQ(run_main("prog", words, recorder.modes(), out, err), 0);
    EXPECT_EQ(recorder.calls, std::vector<std::string>{call});
    EXPECT_EQ(err.str(), "");
  }
  Recorder recorder;
  Args args = parse_command_line({"--data-dir", "/dd", "corvane-receiver://u"}).args;
  dispatch(args, recorder.modes());
  EXPECT_EQ(recorder.data_dir, fs::path("/dd"));
}

// dispatch hands back the window's 7, but run_main turns every mode that returns normally into 0.
// Only failures give a nonzero exit status.
TEST_F(ParseTest, WindowedModeReturnsTheWindowResultButTheProcessEndsWithZero) {
  Recorder recorder;
  recorder.gui_result = 7;
  Args args = parse_command_line({}).args;
  EXPECT_EQ(dispatch(args, recorder.modes()), 7);
  std::ostringstream out, err;
  EXPECT_EQ(run_main("prog", {}, recorder.modes(), out, err), 0);
}

TEST_F(ParseTest, StartupFailuresOfEveryFamily) {
  const std::vector<std::function<void()>> failures = {
      [] { throw OsError(EACCES, "Permission denied here."); },
      [] { throw TimeoutError("Timed out here."); },
      [] { throw std::system_error(std::make_error_code(std::errc::io_error), "disk"); },
      [] { throw ValueError("Choose an RFC1918 IPv4 address on the phone Wi-Fi network"); },
      [] { throw ProfileError("Invalid controller profile."); },
      [] { throw RuntimeFailure("Another receiver is already using this data directory"); },
      [] { throw std::runtime_error("plain"); },
  };
  for (const auto& fail : failures) {
    std::string what;
    try {
      fail();
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    SCOPED_TRACE(what);
    for (const Words& words : {Words{"--headless"}, Words{"--self-test"}, Words{"--install-user"},
                               Words{"corvane-receiver://u"}, Words{}}) {
      Recorder recorder;
      Modes modes = recorder.modes();
      modes.run = [&](const Args&) { fail(); };
      modes.selftest = [&](bool) { fail(); };
      modes.install_user = [&] { fail(); };
      modes.forward_callback = [&](const fs::path&, const std::string&) { fail(); };
      modes.run_gui = [&](Args&, json::Object&) -> int {
        fail();
        return 0;
      };
      std::ostringstream out, err;
      EXPECT_EQ(run_main("prog", words, modes, out, err), 1);
      // The closing two lines stay as they are; a line of advice for the cause may come first.
      const std::string closing =
          "Receiver could not start: " + what + "\nSee apps/receiver-desktop/README.md for driver setup.\n";
      const std::string text = err.str();
      ASSERT_GE(text.size(), closing.size());
      EXPECT_EQ(text.substr(text.size() - closing.size()), closing);
      const std::string advice = text.substr(0, text.size() - closing.size());
      if (failure_kind(what) == FailureKind::address) {
        // It names the address this machine's route has, whatever that is here.
        EXPECT_THAT(advice, ::testing::AllOf(HasSubstr("--address"), ::testing::EndsWith(".\n")));
      } else {
        const std::string expected = startup_advice(what, "");
        EXPECT_EQ(advice, expected.empty() ? "" : expected + "\n");
      }
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST_F(ParseTest, UsageErrorAndHelpOutput) {
  Recorder recorder;
  std::ostringstream out, err;
  // A usage error ends with 2, unlike the 1 of a failed start, and goes to err after the usage
  // line. The valid --headless beside it must not start anything.
  EXPECT_EQ(run_main("prog", {"--port", "65536", "--headless"}, recorder.modes(), out, err), 2);
  EXPECT_EQ(err.str(), usage_line("prog") + "\nprog: error: port must be between 0 and 65535\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(recorder.calls.empty());

  std::ostringstream help_out, help_err;
  // Help is a success: it goes to out, ends with 0 and runs no mode, even with a headless prefix
  // in front.
  EXPECT_EQ(run_main("prog", {"--headl", "--help"}, recorder.modes(), help_out, help_err), 0);
  EXPECT_EQ(help_out.str(), help_text("prog"));
  EXPECT_EQ(help_err.str(), "");
  EXPECT_TRUE(recorder.calls.empty());
}

// ---- Settings ------------------------------------------------------------------------------------

class SettingsTest : public ParseTest {
 protected:
  // Writes the settings file, parses the words into args and merges the file into them; the caller
  // then checks args. Empty content writes nothing, so a file from an earlier call stays in place.
  // Other content replaces the file, as opening the stream truncates it. The Recorder may be a
  // temporary because its address check does not refer to it.
  json::Object apply(const std::string& content, const Words& words = {}) {
    if (!content.empty()) std::ofstream(state.path() / "settings.json", std::ios::binary) << content;
    args = parse_command_line(words).args;
    return apply_settings(args, state.path(), Recorder().modes().address_check);
  }
  Args args;
};

TEST_F(SettingsTest, WowDirsApplyOnlyAsAWhole) {
  // The longest path accepted. The row that adds one "e" makes it 4097 characters, and the list is
  // then ignored.
  const std::string long_dir(4096, 'd');
  struct Case {
    std::string content;
    Words words;
    std::vector<fs::path> expected;
  };
  const Case cases[] = {
      {R"({"wowDirs": ["/a", "/b"]})", {}, {"/a", "/b"}},
      {R"({"wowDirs": ["/a","/b","/c","/d","/e","/f","/g","/h"]})", {}, {"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h"}},
      {R"({"wowDirs": ["/a","/b","/c","/d","/e","/f","/g","/h","/i"]})", {}, {}},
      {R"({"wowDirs": ["/a", ""]})", {}, {}},
      {R"({"wowDirs": ["/a", 3]})", {}, {}},
      {R"({"wowDirs": "/a"})", {}, {}},
      {R"({"wowDirs": [")" + long_dir + R"("]})", {}, {fs::path(long_dir)}},
      {R"({"wowDirs": [")" + long_dir + R"(e"]})", {}, {}},
      {R"({"wowDirs": ["/a"]})", {"--wow-dir", "/cli"}, {"/cli"}},
      {R"({"wowDirs": ["/caf\u00e9"]})", {}, {fs::path(u8"/caf\u00e9")}},
      {R"({"wowDirs": ["/\ud83c\udfae"]})", {}, {fs::path(u8"/\U0001F3AE")}},
      // An unpaired surrogate is no text: the whole list is ignored, as for any other bad element.
      {R"({"wowDirs": ["/a", "/\ud800"]})", {}, {}},
      {R"({"wowDirs": ["/a", "/\udc00x"]})", {}, {}},
  };
  for (const Case& c : cases) {
    // Shortened because two of the rows hold a path of more than 4000 characters.
    SCOPED_TRACE(c.content.substr(0, 80));
    apply(c.content, c.words);
    EXPECT_EQ(args.wow_dirs, c.expected);
  }
}

TEST_F(SettingsTest, AddressAndSync) {
  struct Case {
    std::string content;
    Words words;
    std::optional<std::string> address;
    bool no_sync;
  };
  // A saved address is used only if it is text and passes the check; a refused one is ignored
  // without an error. One from the command line wins and stays free of the "checked " prefix, so
  // the file's value never touches it. Only a real JSON false turns syncing off, not 0 or "false",
  // and a saved true does not undo --no-consoleport-sync. When a key is repeated, the last value
  // counts.
  const Case cases[] = {
      {R"({"address": "10.1.2.3"})", {}, "checked 10.1.2.3", false},
      {R"({"address": "8.8.8.8"})", {}, std::nullopt, false},
      {R"({"address": 10})", {}, std::nullopt, false},
      {R"({"address": "10.1.2.3"})", {"--address", "192.168.0.9"}, "192.168.0.9", false},
      {R"({"syncEnabled": false})", {}, std::nullopt, true},
      {R"({"syncEnabled": 0})", {}, std::nullopt, false},
      {R"({"syncEnabled": "false"})", {}, std::nullopt, false},
      {R"({"syncEnabled": true})", {"--no-consoleport-sync"}, std::nullopt, true},
      {R"({"syncEnabled": true, "syncEnabled": false})", {}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    apply(c.content, c.words);
    EXPECT_EQ(args.address, c.address);
    EXPECT_EQ(args.no_consoleport_sync, c.no_sync);
  }
}

TEST_F(SettingsTest, TheProductChecksPrivateAddresses) {
  // Uses the check of default_modes instead of the recorder's. A private address comes back
  // unchanged, while public, loopback, non-numeric and empty ones leave the address unset.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"192.168.1.5", "192.168.1.5"},
      {"8.8.8.8", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"wifi", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [address, applied] : cases) {
    SCOPED_TRACE(address);
    std::ofstream(state.path() / "settings.json") << R"({"address": ")" + address + R"("})";
    Args parsed = parse_command_line({}).args;
    apply_settings(parsed, state.path(), default_modes().address_check);
    EXPECT_EQ(parsed.address, applied);
  }
}

TEST_F(SettingsTest, UnusableFilesActAsAnEmptyObject) {
  // The cut-off object matters most: "/a" can be read before the text breaks off, yet nothing of
  // it may be applied. The array, the string and null are valid JSON but not objects.
  for (const std::string content : {"", "[\"/a\"]", "{\"wowDirs\": [\"/a\"]", "not json", "\"text\"", "null"}) {
    SCOPED_TRACE(content);
    // Needed because apply writes no file for empty content; removing a file that does not exist
    // is no error.
    fs::remove(state.path() / "settings.json");
    const json::Object settings = apply(content, {"--address", "10.0.0.1"});
    EXPECT_TRUE(settings.empty());
    EXPECT_TRUE(args.wow_dirs.empty());
    EXPECT_FALSE(args.no_consoleport_sync);
  }
  // A directory where the file should be is unreadable, not a failure.
  fs::remove(state.path() / "settings.json");
  fs::create_directory(state.path() / "settings.json");
  // Empty content keeps apply from writing to the path, which is now a directory.
  EXPECT_TRUE(apply("").empty());
}

TEST_F(SettingsTest, TheWholeObjectGoesToTheWindow) {
  // Read from the data directory, here its default under XDG_STATE_HOME.
  fs::create_directory(state.path() / "corvane");
  // Holds an unknown key and a refused address on purpose. Both must reach the window in the
  // settings object, even though the address is not applied to the arguments.
  std::ofstream(state.path() / "corvane" / "settings.json")
      << R"({"theme": {"dark": true}, "wowDirs": ["/a"], "syncEnabled": false, "address": "8.8.8.8"})";
  Recorder recorder;
  Args parsed = parse_command_line({}).args;
  dispatch(parsed, recorder.modes());
  ASSERT_EQ(recorder.calls, std::vector<std::string>{"gui"});
  EXPECT_EQ(recorder.gui_args.wow_dirs, std::vector<fs::path>{"/a"});
  EXPECT_TRUE(recorder.gui_args.no_consoleport_sync);
  EXPECT_FALSE(recorder.gui_args.address);
  const json::Object expected{{"theme", json::Object{{"dark", true}}},
                              {"wowDirs", json::Array{"/a"}},
                              {"syncEnabled", false},
                              {"address", "8.8.8.8"}};
  // Compared as JSON values, so the nested theme object is covered too.
  EXPECT_EQ(json::Value(recorder.gui_settings), json::Value(expected));
  // The headless mode never reads the file.
  Recorder headless;
  // The settings.json written above is still there with roots and syncing off, so unchanged
  // arguments show that it was not applied.
  Args h = parse_command_line({"--headless"}).args;
  dispatch(h, headless.modes());
  EXPECT_TRUE(h.wow_dirs.empty());
  EXPECT_FALSE(h.no_consoleport_sync);
}

// ---- The executable ------------------------------------------------------------------------------

struct Result {
  // Stays -1 when the process did not exit by itself, for example when a signal ended it.
  int status = -1;
  std::string out, err;
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the built receiver to its end and returns its exit status and both outputs. The outputs go
// to files in scratch, not pipes, so a child that prints a lot cannot block while the parent sits
// in waitpid. Later calls with the same scratch overwrite the files, which is why they are read
// before returning. There is no time limit: a command line that keeps the receiver serving would
// hang the test.
Result run_receiver(const Words& words, const fs::path& scratch) {
  const char* bin = std::getenv("CORVANE_BIN");
  if (!bin) throw std::runtime_error("CORVANE_BIN is not set");
  const std::string exe = (fs::path(bin) / "corvane-receiver").string();
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), words.begin(), words.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in argv_text, which must not change or grow until the
  // spawn is done.
  for (std::string& word : argv_text) argv.push_back(word.data());
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  const fs::path out = scratch / "stdout", err = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // The child gets this process's environment. The call returns an error number instead of setting
  // errno, so the result itself is compared with 0.
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + exe);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Result result;
  // WEXITSTATUS has a meaning only after a normal exit, hence the test before it.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = slurp(out);
  result.err = slurp(err);
  return result;
}

TEST_F(ParseTest, Executable) {
  const Result help = run_receiver({"--help"}, state.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, help_text("corvane-receiver"));

  for (const Words& words : {Words{"--port", "65536"}, Words{"--port", "-1"}}) {
    const Result r = run_receiver(words, state.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, usage_line("corvane-receiver") +
                         "\ncorvane-receiver: error: port must be between 0 and 65535\n");
  }
  const Result nine = run_receiver(nine_wow_dirs(), state.path());
  EXPECT_EQ(nine.status, 2);
  EXPECT_THAT(nine.err, HasSubstr("error: at most eight WoW roots are supported\n"));

  // A prefix is the option itself: help still wins, and the next check is the port's.
  EXPECT_EQ(run_receiver({"--headl", "--help"}, state.path()).status, 0);
  EXPECT_THAT(run_receiver({"--headl", "--port", "65536"}, state.path()).err, HasSubstr("port must be"));
  EXPECT_THAT(run_receiver({"--headx"}, state.path()).err, HasSubstr("--headx"));

  // A headless start that cannot begin (a public address) ends with the start-up failure message.
  const Result failed = run_receiver(
      {"--headless", "--dry-run", "--address", "8.8.8.8", "--data-dir", (state.path() / "data").string()},
      state.path());
  EXPECT_EQ(failed.status, 1);
  // The advice names the address and the option, on a line of its own before the closing lines.
  EXPECT_THAT(failed.err, StartsWith("The address this computer would listen on, 8.8.8.8, is not on a home or office "
                                     "network (10.x, 172.16-31.x, 192.168.x). Start with --address"));
  EXPECT_THAT(failed.err, HasSubstr(".\nReceiver could not start: Choose an RFC1918 IPv4 address"));
  EXPECT_THAT(failed.err, ::testing::EndsWith("\nSee apps/receiver-desktop/README.md for driver setup.\n"));
}

}  // namespace
}  // namespace corvane

#include "receiver/install/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "receiver/base/errors.hpp"
#include "receiver/base/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::write_bytes;
using Words = std::vector<std::string>;

// The entries as they must be written, line by line.
std::string application_entry(const std::string& exec, const std::string& icon_line = "") {
  return "[Desktop Entry]\nType=Application\nName=Corvane Receiver\nComment=Use your phone as a gamepad\nExec=" + exec +
         "\nTerminal=false\nCategories=Game;Utility;\nMimeType=x-scheme-handler/corvane-receiver;\n" + icon_line;
}

template <class E>
void expect_failure(const std::function<void()>& action, const char* sentence) {
  try {
    action();
    ADD_FAILURE() << "no failure, expected: " << sentence;
  } catch (const E& e) {
    EXPECT_STREQ(e.what(), sentence);
  }
}

// ---- Pure texts ----------------------------------------------------------------------------------

TEST(DesktopExec, QuotesEachArgumentAndRefusesLineBreaks) {
  const std::vector<std::pair<Words, std::string>> cases = {
      {{"/opt/Game Tools/corvane-receiver"}, R"("/opt/Game Tools/corvane-receiver")"},
      {{"/home/u/100%/corvane-receiver"}, R"("/home/u/100%%/corvane-receiver")"},
      {{R"(/a\b"c`d$e)"}, R"("/a\\b\"c\`d\$e")"},
      {{"/x/corvane-receiver", "--background"}, R"("/x/corvane-receiver" "--background")"},
      {{""}, R"("")"},
  };
  for (const auto& [arguments, exec] : cases) EXPECT_EQ(desktop_exec(arguments), exec) << arguments[0];
  for (const std::string& bad : Words{"/a\nb", "/a\rb", std::string("/a\0b", 4)}) {
    expect_failure<ValueError>([&] { desktop_exec({"/ok", bad}); }, kInvalidEntryPath);
  }
}

TEST(DesktopEntry, ApplicationAndStartAtSignInEntriesLineByLine) {
  EXPECT_EQ(desktop_entry({"/opt/c r/corvane-receiver"}, fs::path("/opt/c r/Icon.png")),
            application_entry(R"("/opt/c r/corvane-receiver" %u)", "Icon=/opt/c r/Icon.png\n"));
  EXPECT_EQ(desktop_entry({"/opt/c/corvane-receiver"}, std::nullopt), application_entry(R"("/opt/c/corvane-receiver" %u)"));
  // No field code and no icon at sign-in, even when one is offered.
  EXPECT_EQ(desktop_entry({"/opt/c/corvane-receiver"}, fs::path("/opt/c/Icon.png"), true),
            application_entry(R"("/opt/c/corvane-receiver" "--background")"));
  expect_failure<ValueError>([] { desktop_entry({"/ok"}, fs::path("/bad\n/Icon.png")); }, kInvalidEntryPath);
}

TEST(WindowsCommandLine, FollowsTheCRuntimeRules) {
  const std::vector<std::pair<Words, std::string>> cases = {
      {{R"(C:\Program Files\Corvane\corvane-receiver.exe)"}, R"("C:\Program Files\Corvane\corvane-receiver.exe")"},
      {{R"(C:\Corvane\corvane-receiver.exe)"}, R"(C:\Corvane\corvane-receiver.exe)"},
      {{R"(C:\a b\)"}, R"("C:\a b\\")"},           // backslashes ending a quoted argument are doubled
      {{R"(C:\a\)"}, R"(C:\a\)"},                  // unquoted: they stay
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      {{R"(a\\"b)"}, R"(a\\\\\"b)"},               // backslashes before a quote doubled, the quote escaped
      {{"tab\there"}, "\"tab\there\""},
      {{"x", ""}, R"(x "")"},
  };
  for (const auto& [arguments, line] : cases) EXPECT_EQ(windows_command_line(arguments), line) << arguments[0];

  const Words spaced = {R"(C:\Program Files\Corvane\corvane-receiver.exe)"};
  EXPECT_EQ(windows_protocol_command(spaced),
            R"("C:\Program Files\Corvane\corvane-receiver.exe" --oauth-callback "%1")");
  EXPECT_EQ(windows_autostart_command(spaced), R"("C:\Program Files\Corvane\corvane-receiver.exe" --background)");
}

TEST(XdgHome, EmptyCountsAsUnsetAndHomeIsAskedOnlyThen) {
  int asked = 0;
  auto home = [&] {
    ++asked;
    return fs::path("/home/u");
  };
  EXPECT_EQ(xdg_home("/data", home, ".local/share"), fs::path("/data"));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(xdg_home("", home, ".local/share"), fs::path("/home/u/.local/share"));
  EXPECT_EQ(xdg_home(nullptr, home, ".config"), fs::path("/home/u/.config"));
  EXPECT_EQ(asked, 2);
}

// ---- Operations, in a scratch home ---------------------------------------------------------------

// HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_STATE_HOME in a scratch folder, and a PATH that holds
// only a stand-in xdg-mime (or nothing).
class InstallTest : public ::testing::Test {
 protected:
  ScratchDir dir{"corvane-install"};
  fs::path home = dir / "home";
  fs::path data = dir / "data";
  fs::path config = dir / "config";
  fs::path state = dir / "state";
  fs::path bin = dir / "bin";
  fs::path calls = dir / "xdg-mime.calls";
  ScopedEnv env_home{"HOME", home.c_str()};
  ScopedEnv env_data{"XDG_DATA_HOME", data.c_str()};
  ScopedEnv env_config{"XDG_CONFIG_HOME", config.c_str()};
  ScopedEnv env_state{"XDG_STATE_HOME", state.c_str()};
  ScopedEnv env_path{"PATH", bin.c_str()};

  void SetUp() override {
    for (const fs::path& d : {home, state / "corvane", bin}) fs::create_directories(d);
    write_bytes(state / "corvane" / "settings.json", "{}");
    xdg_mime("printf '%s\\n' \"$@\" >> '" + calls.string() + "'");
  }

  // The stand-in xdg-mime runs `body` as a shell script.
  void xdg_mime(const std::string& body) {
    write_bytes(bin / "xdg-mime", "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin / "xdg-mime", fs::perms(0755));
  }

  // A packaged folder as the archive unpacks it; returns its executable.
  fs::path package(const fs::path& folder, const std::string& version_mark = "new") {
    fs::create_directories(folder);
    for (const char* name : {"corvane-receiver", "libcorvane-core.so", "BuiltInProfiles.json", "Icon.png", "README.md"}) {
      write_bytes(folder / name, std::string(name) + " " + version_mark);
    }
    fs::permissions(folder / "corvane-receiver", fs::perms(0755));
    return folder / "corvane-receiver";
  }

  InstallPaths paths() const { return install_paths(home, data, config); }
  std::string installed() const { return paths().installed_executable.string(); }

  std::string install(const fs::path& executable) {
    std::ostringstream out;
    install_user(executable, out);
    return out.str();
  }
  std::string uninstall(const fs::path& executable) {
    std::ostringstream out;
    uninstall_user(executable, out);
    return out.str();
  }
};

TEST_F(InstallTest, PathsFollowTheXdgHomesAndTheVersion) {
  const InstallPaths p = install_paths();
  EXPECT_EQ(p.application_entry, data / "applications/corvane-receiver.desktop");
  EXPECT_EQ(p.autostart_entry, config / "autostart/corvane-receiver.desktop");
  EXPECT_EQ(p.installation_root, data / "corvane/receiver");
  EXPECT_EQ(p.installed_executable, data / "corvane/receiver/0.1.1/corvane-receiver");
  EXPECT_EQ(p.command_link, home / ".local/bin/corvane-receiver");
  ScopedEnv empty_data("XDG_DATA_HOME", "");
  ScopedEnv empty_config("XDG_CONFIG_HOME", "");
  EXPECT_EQ(data_home(), home / ".local/share");
  EXPECT_EQ(install_paths().autostart_entry, home / ".config/autostart/corvane-receiver.desktop");
}

TEST_F(InstallTest, RegistrationWritesTheEntryThenRunsXdgMime) {
  const fs::path exe = package(dir / "Downloads/corvane");
  register_protocol({exe.string()});
  EXPECT_EQ(read_bytes(paths().application_entry),
            application_entry("\"" + exe.string() + "\" %u", "Icon=" + (dir / "Downloads/corvane/Icon.png").string() + "\n"));
  EXPECT_EQ(read_bytes(calls), "default\ncorvane-receiver.desktop\nx-scheme-handler/corvane-receiver\n");

  fs::remove(dir / "Downloads/corvane/Icon.png");
  register_protocol({exe.string()});
  EXPECT_EQ(read_bytes(paths().application_entry), application_entry("\"" + exe.string() + "\" %u"));
}

TEST_F(InstallTest, RegistrationIntoAnEmptyDataHomeVariable) {
  ScopedEnv empty("XDG_DATA_HOME", "");
  register_protocol({"/opt/c/corvane-receiver"});
  EXPECT_TRUE(fs::exists(home / ".local/share/applications/corvane-receiver.desktop"));
}

TEST_F(InstallTest, RegistrationFailuresKeepTheEntry) {
  const Words command = {"/opt/c/corvane-receiver"};
  fs::remove(bin / "xdg-mime");
  expect_failure<RuntimeFailure>([&] { register_protocol(command); }, kInstallXdgUtils);
  EXPECT_TRUE(fs::exists(paths().application_entry));

  // A relative PATH entry must not find the working directory's program.
  ScopedEnv relative("PATH", "bin");
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  xdg_mime("exit 0");
  expect_failure<RuntimeFailure>([&] { register_protocol(command); }, kInstallXdgUtils);
  fs::current_path(cwd);

  ScopedEnv absolute("PATH", bin.c_str());
  xdg_mime("exit 1");
  EXPECT_THROW(register_protocol(command), RuntimeFailure);

  // A stand-in that hangs is killed with what it started.
  const fs::path pid_file = dir / "sleeper.pid";
  xdg_mime("/bin/sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  try {
    register_protocol(command, std::chrono::milliseconds(500));
    ADD_FAILURE() << "a hanging xdg-mime was waited for";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(e.code(), std::errc::timed_out);
  }
  // SIGKILL lands a moment after it is sent: give the sleeper a few seconds to be gone.
  const std::string pid = read_bytes(pid_file);
  std::string process_state;
  for (int i = 0; i < 400; ++i) {
    std::ifstream stat("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
    std::string pid_field, name;
    process_state = "gone";
    if (stat) stat >> pid_field >> name >> process_state;
    if (process_state == "gone" || process_state == "Z") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(process_state == "gone" || process_state == "Z") << process_state;
  EXPECT_TRUE(fs::exists(paths().application_entry));
}

TEST_F(InstallTest, EntryQuotingForAwkwardFolderNames) {
  const std::string awkward = (dir / R"(d a 100% b\s "q" `t` $v)").string();
  ScopedEnv env("XDG_DATA_HOME", awkward.c_str());
  install(package(dir / "dl"));
  const std::string escaped = (dir / R"(d a 100%% b\\s \"q\" \`t\` \$v)").string();
  EXPECT_EQ(read_bytes(fs::path(awkward) / "applications/corvane-receiver.desktop"),
            application_entry("\"" + escaped + "/corvane/receiver/0.1.1/corvane-receiver\" %u",
                              "Icon=" + awkward + "/corvane/receiver/0.1.1/Icon.png\n"));

  ScopedEnv broken("XDG_DATA_HOME", (dir / "line\nfeed").c_str());
  expect_failure<ValueError>([&] { install(package(dir / "dl")); }, kInvalidEntryPath);
}

TEST_F(InstallTest, InstallCopiesTheFolderRegistersAndLinks) {
  const fs::path download = dir / "Downloads/corvane-receiver-0.1.1";
  write_bytes(dir / "elsewhere.txt", "linked");
  const fs::path exe = package(download);
  fs::create_symlink(dir / "elsewhere.txt", download / "notes.txt");
  EXPECT_EQ(install(exe), std::string(kInstalled) + "\n");

  const fs::path version = paths().version_directory;
  for (const char* name : {"corvane-receiver", "libcorvane-core.so", "BuiltInProfiles.json", "Icon.png", "README.md"}) {
    EXPECT_EQ(read_bytes(version / name), read_bytes(download / name)) << name;
  }
  EXPECT_EQ(testing::mode_of(version / "corvane-receiver"), 0755u);
  EXPECT_FALSE(fs::is_symlink(version / "notes.txt"));  // a linked file arrives as a file
  EXPECT_EQ(read_bytes(version / "notes.txt"), "linked");
  EXPECT_EQ(read_bytes(paths().application_entry),
            application_entry("\"" + installed() + "\" %u", "Icon=" + (version / "Icon.png").string() + "\n"));
  EXPECT_EQ(read_bytes(calls), "default\ncorvane-receiver.desktop\nx-scheme-handler/corvane-receiver\n");
  EXPECT_EQ(fs::read_symlink(paths().command_link), paths().installed_executable);
  EXPECT_EQ(testing::names_in(version).size(), 6u);  // no temporary file left behind
}

TEST_F(InstallTest, InstallMergesAndReplacesWithoutTouchingOpenFiles) {
  const fs::path version = paths().version_directory;
  fs::create_directories(version);
  write_bytes(version / "keep.txt", "kept");
  write_bytes(version / "libcorvane-core.so", "old library");
  // A receiver running from there has its library open: it must keep reading the old file.
  const int open_library = ::open((version / "libcorvane-core.so").c_str(), O_RDONLY);
  ASSERT_GE(open_library, 0);

  install(package(dir / "dl"));
  EXPECT_EQ(read_bytes(version / "keep.txt"), "kept");
  EXPECT_EQ(read_bytes(version / "libcorvane-core.so"), "libcorvane-core.so new");
  char buffer[32] = {};
  EXPECT_EQ(::pread(open_library, buffer, sizeof buffer - 1, 0), 11);
  EXPECT_STREQ(buffer, "old library");
  ::close(open_library);
}

TEST_F(InstallTest, InstallFromTheVersionDirectoryRefreshesOnly) {
  install(package(dir / "dl"));
  fs::remove(paths().application_entry);
  fs::remove(paths().command_link);
  fs::remove(calls);
  const auto written = fs::last_write_time(paths().version_directory / "README.md");

  EXPECT_EQ(install(paths().installed_executable), std::string(kInstalled) + "\n");
  EXPECT_EQ(fs::last_write_time(paths().version_directory / "README.md"), written);
  EXPECT_EQ(testing::names_in(paths().version_directory).size(), 5u);
  EXPECT_TRUE(fs::exists(paths().application_entry));
  EXPECT_EQ(read_bytes(calls), "default\ncorvane-receiver.desktop\nx-scheme-handler/corvane-receiver\n");
  EXPECT_EQ(fs::read_symlink(paths().command_link), paths().installed_executable);
}

TEST_F(InstallTest, StartAtSignInFollowsOnlyInstalledVersions) {
  const fs::path autostart = paths().autostart_entry;
  fs::create_directories(autostart.parent_path());
  const std::string old_version = (paths().installation_root / "0.1.0/corvane-receiver").string();
  write_bytes(autostart, application_entry("\"" + old_version + "\" \"--background\""));
  install(package(dir / "dl"));
  EXPECT_EQ(read_bytes(autostart), application_entry("\"" + installed() + "\" \"--background\""));

  const std::string download = application_entry("\"" + (dir / "dl/corvane-receiver").string() + "\" \"--background\"");
  write_bytes(autostart, download);
  install(package(dir / "dl"));
  EXPECT_EQ(read_bytes(autostart), download);
}

TEST_F(InstallTest, CommandLinkRules) {
  const fs::path link = paths().command_link;
  fs::create_directories(link.parent_path());
  const fs::path exe = package(dir / "dl");

  fs::create_symlink(paths().installation_root / "0.1.0/corvane-receiver", link);  // dangling, into the root
  install(exe);
  EXPECT_EQ(fs::read_symlink(link), paths().installed_executable);

  fs::remove(link);
  write_bytes(link, "#!/bin/sh\n# the user's own\n");
  install(exe);
  EXPECT_EQ(read_bytes(link), "#!/bin/sh\n# the user's own\n");

  fs::remove(link);
  write_bytes(dir / "mine", "mine");
  fs::create_symlink(dir / "mine", link);
  install(exe);
  EXPECT_EQ(fs::read_symlink(link), dir / "mine");

  fs::remove(dir / "mine");  // now a dangling link outside the installation
  EXPECT_THROW(install(exe), std::system_error);
  EXPECT_EQ(fs::read_symlink(link), dir / "mine");
}

TEST_F(InstallTest, OnlyThePackagedExecutableInstallsOrRemoves) {
  const fs::path exe = package(dir / "dl");
  fs::remove(dir / "dl/libcorvane-core.so");
  expect_failure<RuntimeFailure>([&] { install(exe); }, kInstallRefused);
  expect_failure<RuntimeFailure>([&] { uninstall(exe); }, kUninstallRefused);
  const fs::path renamed = package(dir / "other");
  fs::rename(renamed, dir / "other/receiver");
  expect_failure<RuntimeFailure>([&] { install(dir / "other/receiver"); }, kInstallRefused);
  EXPECT_FALSE(fs::exists(paths().installation_root));

  expect_failure<RuntimeFailure>([&] { uninstall(package(dir / "dl")); }, kNotInstalledCopy);
  expect_failure<RuntimeFailure>([&] { uninstall(package(paths().installation_root)); }, kNotInstalledCopy);
  EXPECT_TRUE(fs::exists(paths().installation_root / "corvane-receiver"));
}

TEST_F(InstallTest, RemovalTakesOnlyItsOwnVersionAndEntries) {
  const fs::path older = paths().installation_root / "0.1.0";
  package(older, "old");
  install(package(dir / "dl"));
  fs::create_directories(paths().autostart_entry.parent_path());
  write_bytes(paths().autostart_entry, application_entry("\"" + (older / "corvane-receiver").string() + "\" \"--background\""));
  // The handler line xdg-mime wrote goes with the entry it names; the user's other lines stay.
  const std::string others = "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/corvane-receiver-x=other.desktop\n";
  write_bytes(config / "mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n"
                                        "x-scheme-handler/corvane-receiver=corvane-receiver.desktop\n"
                                        "x-scheme-handler/corvane-receiver-x=other.desktop\n");

  // It says where the data directory is and how to remove it.
  EXPECT_EQ(uninstall(paths().installed_executable),
            std::string(kUninstalled) + "\n" + data_directory_note(state / "corvane"));
  EXPECT_EQ(read_bytes(config / "mimeapps.list"), others);
  EXPECT_FALSE(fs::exists(paths().version_directory));
  EXPECT_FALSE(fs::exists(paths().application_entry));
  EXPECT_FALSE(fs::is_symlink(paths().command_link));
  EXPECT_FALSE(fs::exists(paths().autostart_entry));  // it started a version under the root
  EXPECT_EQ(read_bytes(older / "README.md"), "README.md old");
  EXPECT_EQ(read_bytes(state / "corvane/settings.json"), "{}");

  // The application entry of another version stays when this one goes.
  install(package(dir / "dl"));
  const std::string older_entry = application_entry("\"" + (older / "corvane-receiver").string() + "\" %u");
  write_bytes(paths().application_entry, older_entry);
  uninstall(paths().installed_executable);
  EXPECT_EQ(read_bytes(paths().application_entry), older_entry);
}

TEST_F(InstallTest, AutostartOnAndOffTwice) {
  EXPECT_FALSE(autostart_enabled());
  set_autostart(true);
  EXPECT_TRUE(autostart_enabled());
  EXPECT_EQ(read_bytes(paths().autostart_entry), application_entry(desktop_exec({launch_command()[0], "--background"})));
  set_autostart(false);
  set_autostart(false);
  EXPECT_FALSE(autostart_enabled());
}

// A dry run starts as one at sign-in; a command link that leads to this executable is used instead of
// its own path, which a rebuild or a new version moves.
TEST_F(InstallTest, AutostartThroughTheStableCommandKeepsADryRun) {
  set_autostart(true, true);
  EXPECT_EQ(read_bytes(paths().autostart_entry),
            application_entry(desktop_exec({launch_command()[0], "--dry-run", "--background"})));
  fs::create_directories(paths().command_link.parent_path());
  fs::create_symlink(executable_path(), paths().command_link);
  set_autostart(true, false);
  EXPECT_EQ(read_bytes(paths().autostart_entry),
            application_entry(desktop_exec({paths().command_link.string(), "--background"})));
  // A link elsewhere is not ours to start through.
  fs::remove(paths().command_link);
  fs::create_symlink("/bin/true", paths().command_link);
  EXPECT_EQ(autostart_command(false), launch_command());
}

// The real xdg-utils and desktop-file-utils (scripts/install-deps installs both).
TEST_F(InstallTest, RealXdgMimeAndValidator) {
  ScopedEnv system_path("PATH", "/usr/bin:/bin");
  ASSERT_EQ(std::system("command -v xdg-mime >/dev/null && command -v desktop-file-validate >/dev/null"), 0)
      << "xdg-utils and desktop-file-utils are needed";
  install(package(dir / "dl"));
  set_autostart(true);
  const std::string query = (dir / "query").string();
  ASSERT_EQ(std::system(("xdg-mime query default x-scheme-handler/corvane-receiver > '" + query + "'").c_str()), 0);
  EXPECT_EQ(read_bytes(query), "corvane-receiver.desktop\n");
  for (const fs::path& entry : {paths().application_entry, paths().autostart_entry}) {
    EXPECT_EQ(std::system(("desktop-file-validate --no-hints '" + entry.string() + "'").c_str()), 0) << entry;
  }
}

}  // namespace
}  // namespace corvane

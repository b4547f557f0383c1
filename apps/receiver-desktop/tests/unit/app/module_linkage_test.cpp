// The window module against one core: a module loaded beside the executable shares the core's
// code and state with it, the executable links no window toolkit, and only the two window modes of
// the real executable load the module at all.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/app/window_module.hpp"
#include "receiver/base/json.hpp"
#include "receiver/base/paths.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "support/scratch_files.hpp"
#include "unit/app/linkage_module.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

fs::path bin_dir() {
  const char* dir = std::getenv("CORVANE_BIN");
  if (!dir || !*dir) throw std::runtime_error("CORVANE_BIN is not set");
  return dir;
}

std::string command_output(const std::string& command) {
  std::string text;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

// The file a loaded object's code came from.
fs::path object_of(void (*function)()) {
  void* address;
  std::memcpy(&address, &function, sizeof address);
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || !info.dli_fname) return {};
  return fs::canonical(info.dli_fname);
}

int loaded_copies(const std::string& name) {
  struct Count {
    std::string name;
    int found = 0;
  } count{name};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* c = static_cast<Count*>(data);
        if (info->dlpi_name && fs::path(info->dlpi_name).filename() == c->name) ++c->found;
        return 0;
      },
      &count);
  return count.found;
}

// The stand-in module (libcorvane-gui.so beside the test executables) is loaded through the core's
// own loader. A module that carried a core of its own would answer with its own copy's addresses
// and its own, unset, built-in path.
TEST(ModuleLinkage, TheLoadedModuleSharesTheExecutablesCore) {
  const fs::path chosen = "/linkage/BuiltInProfiles.json";
  set_builtin_profiles_path(chosen);
  const auto view = reinterpret_cast<testing::ViewEntry>(window_symbol(testing::kViewSymbol));
  testing::CoreView seen;
  view(seen);
  set_builtin_profiles_path(std::nullopt);

  EXPECT_EQ(seen.builtins, chosen);
  EXPECT_EQ(seen.null_member, &json::Value().member("absent"));
  const auto load_json = reinterpret_cast<void (*)()>(&json::load_json);
  EXPECT_EQ(seen.load_json, load_json);
  EXPECT_EQ(object_of(seen.load_json), fs::canonical(bin_dir() / "libcorvane-core.so"));
  EXPECT_EQ(object_of(reinterpret_cast<void (*)()>(view)), fs::canonical(executable_folder() / "libcorvane-gui.so"));
  EXPECT_EQ(loaded_copies("libcorvane-core.so"), 1);

  // Looked up from the module, a core symbol is the core's: the module defines none of its own.
  void* module = ::dlopen((executable_folder() / "libcorvane-gui.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  void* core_address;
  std::memcpy(&core_address, &load_json, sizeof core_address);
  Dl_info info{};
  ASSERT_NE(::dladdr(core_address, &info), 0);
  ASSERT_NE(info.dli_sname, nullptr);
  EXPECT_EQ(::dlsym(module, info.dli_sname), core_address) << info.dli_sname;
  ::dlclose(module);
}

TEST(ModuleLinkage, TheExecutableAndTheCoreLinkNoWindowToolkit) {
  const fs::path exe = bin_dir() / "corvane-receiver";
  const std::string exe_libraries = command_output("ldd '" + exe.string() + "'");
  const std::string core_libraries = command_output("ldd '" + (bin_dir() / "libcorvane-core.so").string() + "'");
  ASSERT_NE(exe_libraries.find("libcorvane-core.so => " + (bin_dir() / "libcorvane-core.so").string()), std::string::npos)
      << exe_libraries;
  EXPECT_EQ(exe_libraries.find("libQt"), std::string::npos) << exe_libraries;
  EXPECT_EQ(core_libraries.find("libQt"), std::string::npos) << core_libraries;
  // The core is found beside the executable wherever the folder is moved.
  EXPECT_NE(command_output("readelf -d '" + exe.string() + "'").find("[$ORIGIN]"), std::string::npos);
}

// The real executable in a folder of its own with the stand-in as its window module: each mode runs
// in a private network namespace, and the module's mark file tells whether the mode loaded it.
class WindowModuleUse : public ::testing::Test {
 protected:
  ScratchDir scratch{"corvane-linkage"};
  fs::path folder = scratch / "receiver";
  fs::path mark = scratch / "mark";

  void SetUp() override {
    fs::create_directories(folder);
    fs::create_directories(scratch / "home");
    fs::create_directories(scratch / "tools");
    fs::create_directories(scratch / "tmp");
    // A copy, not a link: the executable finds its folder through its own path.
    fs::copy_file(bin_dir() / "corvane-receiver", folder / "corvane-receiver");
    for (const char* name : {"libcorvane-core.so", "BuiltInProfiles.json"}) {
      fs::create_symlink(bin_dir() / name, folder / name);
    }
    fs::create_symlink(executable_folder() / "libcorvane-gui.so", folder / "libcorvane-gui.so");
    // Installation registers the scheme through xdg-mime; a stand-in keeps it inside the scratch home.
    write_bytes(scratch / "tools" / "xdg-mime", "#!/bin/sh\nexit 0\n");
    fs::permissions(scratch / "tools" / "xdg-mime", fs::perms(0755));
  }

  // Runs `script` with sh inside a new network namespace (loopback up, 10.77.0.1 on it), with a
  // clean environment whose home, state, data and config folders all lie in the scratch folder.
  // Returns the script's exit status.
  int run(const std::string& script) {
    std::string quoted;
    for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const fs::path home = scratch / "home";
    const std::string command =
        "env -i PATH='" + (scratch / "tools").string() + ":/usr/sbin:/usr/bin:/sbin:/bin' HOME='" + home.string() +
        "' XDG_STATE_HOME='" + (home / "state").string() + "' XDG_DATA_HOME='" + (home / "data").string() +
        "' XDG_CONFIG_HOME='" + (home / "config").string() + "' TMPDIR='" + (scratch / "tmp").string() +
        "' CORVANE_MODULE_MARK='" + mark.string() + "' RECEIVER='" + (folder / "corvane-receiver").string() +
        "' SCRATCH='" + scratch.path().string() + "' unshare " + (::getuid() == 0 ? "" : "-r ") + "-n sh -c '" +
        "ip link set lo up && ip addr add 10.77.0.1/32 dev lo && ip route add default dev lo && " + quoted + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string marks() { return fs::exists(mark) ? read_bytes(mark) : std::string(); }
};

TEST_F(WindowModuleUse, OnlyTheWindowModesLoadIt) {
  struct Case {
    std::string arguments;
    int status;       // the mode's exit status; -1: any (the mode is not in this build, or refuses here)
    std::string marks;
  };
  const Case cases[] = {
      {"--help", 0, ""},
      {"--self-test", 0, ""},
      {"--install-user", -1, ""},
      {"--uninstall-user", -1, ""},
      {"--register-protocol", -1, ""},
      {"corvane-receiver://callback?code=1", -1, ""},
      {"--oauth-callback corvane-receiver://callback?code=1", -1, ""},
      {"--gui-smoke \"$SCRATCH/shot.png\"", 0, "loaded\nsmoke\n"},
      {"--dry-run --data-dir \"$SCRATCH/data\"", 0, "loaded\nrun_gui\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    fs::remove(mark);
    const int status = run("\"$RECEIVER\" " + c.arguments + " >\"$SCRATCH/out\" 2>\"$SCRATCH/err\"");
    if (c.status >= 0) {
      EXPECT_EQ(status, c.status) << read_bytes(scratch / "err");
    }
    EXPECT_EQ(marks(), c.marks) << read_bytes(scratch / "err");
  }
}

// The headless mode serves (its first status record is written) and stops on SIGTERM without ever
// loading the module.
TEST_F(WindowModuleUse, TheHeadlessModeNeverLoadsIt) {
  const int status = run(R"(
    "$RECEIVER" --headless --dry-run --address 10.77.0.1 --data-dir "$SCRATCH/data" >"$SCRATCH/out" 2>"$SCRATCH/err" &
    pid=$!
    i=0
    while [ ! -s "$SCRATCH/data/profiles/receiver-status.json" ]; do
      i=$((i + 1)); if [ $i -gt 400 ]; then kill $pid; exit 91; fi; sleep 0.05
    done
    kill -TERM $pid; wait $pid
  )");
  EXPECT_EQ(status, 0) << read_bytes(scratch / "err");
  EXPECT_EQ(marks(), "");
}

}  // namespace
}  // namespace corvane

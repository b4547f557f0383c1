#include "receiver/base/private_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "receiver/base/errors.hpp"
#include "support/scratch_files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::names_in;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

using Writer = std::function<void(const fs::path&, const json::Value&)>;

struct NamedWriter {
  // Shown in failure traces, and also compared with "private_json" in the unencodable-value test,
  // so renaming that entry changes what the test expects.
  const char* name;
  Writer write;
};

// The lambdas bring the different signatures to one. A writer added here is run through the mode,
// bad value, failed write and failed rename tests.
const std::vector<NamedWriter> kWriters = {
    {"private_json", [](const fs::path& p, const json::Value& v) { private_json(p, v); }},
    {"atomic_json", [](const fs::path& p, const json::Value& v) { atomic_json(p, v); }},
    {"atomic_json, rename not awaited",
     [](const fs::path& p, const json::Value& v) { atomic_json(p, v, RenameSync::skip); }},
};

// The keys are deliberately not in alphabetical order, so the output shows whether a writer keeps
// insertion order or sorts.
json::Value sample() { return json::Object{{"b", 1}, {"a", json::Array{true, nullptr, "x"}}}; }

TEST(PrivateFiles, WritingOverA644FileLeavesMode600) {
  for (const auto& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    ScratchDir dir;
    fs::path target = dir / "state.json";
    write_bytes(target, "{}");
    // chmod is not subject to the umask, so the file starts at exactly 0644 and the later 0600
    // must come from the writer.
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    writer.write(target, sample());
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
  }
}

TEST(PrivateFiles, PrivateJsonCreatesTheMissingDirectoryWithMode700) {
  ScratchDir dir;
  fs::path target = dir / "a" / "b" / "data" / "identity.json";
  private_json(target, sample());
  EXPECT_EQ(mode_of(dir / "a" / "b" / "data"), 0700u);
  // Ancestors get the default mode, not 700.
  EXPECT_EQ(mode_of(dir / "a"), 0777u & ~testing::current_umask());
  EXPECT_EQ(mode_of(target), 0600u);
  // Compact and in insertion order: "b" stays before "a".
  EXPECT_EQ(read_bytes(target), R"({"b":1,"a":[true,null,"x"]})");
}

TEST(PrivateFiles, PrivateJsonKeepsTheModeOfAnExistingDirectory) {
  ScratchDir dir;
  fs::path data = dir / "data";
  fs::create_directory(data);
  // A mode other than 0700 is needed here, or a writer that wrongly tightened an existing
  // directory would go unnoticed.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  private_json(data / "identity.json", sample());
  EXPECT_EQ(mode_of(data), 0755u);
}

// Unlike private_json, atomic_json expects its directory to exist. The empty listing shows that
// not even "profiles" was made.
TEST(PrivateFiles, AtomicJsonIntoAMissingDirectoryFailsAndCreatesNothing) {
  ScratchDir dir;
  EXPECT_THROW(atomic_json(dir / "profiles" / "store.json", sample()), std::system_error);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(PrivateFiles, TheTwoFormsDifferInOrderAndSeparatorsAndBothEscapeNonAscii) {
  struct Case {
    json::Value value;
    std::string private_form;
    std::string atomic_form;
  };
  const std::vector<Case> cases = {
      {json::Object{{"b", 1}, {"a", 2}}, R"({"b":1,"a":2})", R"({"a": 2, "b": 1})"},
      {json::Object{{"z", json::Object{{"y", 1}, {"x", json::Array{1, 2}}}}, {"a", nullptr}},
       R"({"z":{"y":1,"x":[1,2]},"a":null})", R"({"a": null, "z": {"x": [1, 2], "y": 1}})"},
      {json::Object{{"name", "caf\xc3\xa9 \xf0\x9f\x98\x80"}}, R"({"name":"caf\u00e9 \ud83d\ude00"})",
       R"({"name": "caf\u00e9 \ud83d\ude00"})"},
      {json::Array{"\xc3\xa9", false}, R"(["\u00e9",false])", R"(["\u00e9", false])"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    private_json(dir / "p.json", c.value);
    atomic_json(dir / "a.json", c.value);
    EXPECT_EQ(read_bytes(dir / "p.json"), c.private_form);
    EXPECT_EQ(read_bytes(dir / "a.json"), c.atomic_form);
  }
}

TEST(PrivateFiles, UnencodableValueFailsKeepsTheOldContentAndLeavesNoTemporary) {
  const std::vector<json::Value> values = {
      json::Object{{"x", std::numeric_limits<double>::quiet_NaN()}},
      json::Array{std::numeric_limits<double>::infinity()},
      json::Object{{"deep", json::Array{-std::numeric_limits<double>::infinity()}}},
      json::Object{{"bad", std::string("\xff\xfe")}},  // not UTF-8
  };
  for (const auto& writer : kWriters) {
    for (const auto& value : values) {
      SCOPED_TRACE(writer.name);
      ScratchDir dir;
      fs::path target = dir / "store.json";
      write_bytes(target, "old");
      // A leftover from an interrupted write goes too.
      write_bytes(dir / "store.json.tmp", "leftover");
      write_bytes(dir / "store.json.00000000deadbeef.tmp", "leftover");
      EXPECT_THROW(writer.write(target, value), ValueError);
      EXPECT_EQ(read_bytes(target), "old");
      std::vector<std::string> left = names_in(dir.path());
      // atomic_json owns store.json's temporaries and removes them; private_json never touches them.
      std::vector<std::string> expected = {"store.json"};
      if (std::string(writer.name) == "private_json") {
        expected.push_back("store.json.00000000deadbeef.tmp");
        expected.push_back("store.json.tmp");
      }
      EXPECT_EQ(left, expected);
    }
  }
}

TEST(PrivateFiles, LeftoverTemporariesOfOursAreRemovedAndNothingElse) {
  ScratchDir dir;
  // An earlier version's fixed name and this one's drawn names, left by killed writers.
  for (const char* leftover : {"store.json.tmp", "store.json.0123456789abcdef.tmp"}) {
    write_bytes(dir / leftover, std::string(4096, 'x'));
    ASSERT_EQ(::chmod((dir / leftover).c_str(), 0644), 0);
  }
  // Not the pattern of this target's temporaries, or no regular file: kept.
  const std::vector<std::string> kept = {"settings.json.0123456789abcdef.tmp", "store.json.0123456789ABCDEF.tmp",
                                         "store.json.notes.tmp", "store.json.fifo0123456789ab.tmp"};
  for (const std::string& name : kept) write_bytes(dir / name, "kept");
  ::unlink((dir / "store.json.fifo0123456789ab.tmp").c_str());
  ASSERT_EQ(::mkfifo((dir / "store.json.fifo0123456789ab.tmp").c_str(), 0600), 0);
  fs::create_directory(dir / "store.json.fedcba9876543210.tmp");
  atomic_json(dir / "store.json", json::Object{{"v", 1}});
  EXPECT_EQ(read_bytes(dir / "store.json"), R"({"v": 1})");
  EXPECT_EQ(mode_of(dir / "store.json"), 0600u);
  std::vector<std::string> expected = kept;
  expected.push_back("store.json");
  expected.push_back("store.json.fedcba9876543210.tmp");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

// Somebody who may write into the directory plants links where a writer's temporary file could be:
// at the fixed name of earlier versions and at names of the writer's pattern. None is followed,
// their targets stay as they were, and the writes still succeed.
TEST(PrivateFiles, LinksPlantedAtTemporaryNamesAreNeverFollowed) {
  for (const auto& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    ScratchDir dir;
    ScratchDir elsewhere;
    const fs::path victim = elsewhere / "notes.txt";
    write_bytes(victim, "the user's own file");
    const std::vector<std::string> planted = {"store.json.tmp", "store.json.0000000000000000.tmp",
                                              "private-0000000000000000.tmp", ".store.json.tmp"};
    for (const std::string& name : planted) fs::create_symlink(victim, dir / name);
    fs::create_symlink(elsewhere / "missing", dir / "store.json.ffffffffffffffff.tmp");  // dangling
    for (int round = 0; round < 3; ++round) writer.write(dir / "store.json", json::Object{{"round", round}});
    EXPECT_EQ(read_bytes(victim), "the user's own file");
    EXPECT_FALSE(fs::exists(elsewhere / "missing"));
    EXPECT_EQ(json::parse_json(read_bytes(dir / "store.json")).find("round")->as_int(), 2);
    EXPECT_FALSE(fs::is_symlink(dir / "store.json"));
    for (const std::string& name : planted) EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
  }
}

// Limits the size of files this process may write, so that the write of the content fails.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, so an instance should live only around the write under
  // test.
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process when a write passes the limit; ignored, the write fails
    // with an error that the writer can report.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Starting from the old values keeps the hard limit. Only the soft one is lowered, which an
    // unprivileged process may raise again afterwards.
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is lifted before the signal handler comes back, so the default action is never in
  // force while the low limit still applies.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(PrivateFiles, FailedWriteLeavesTheTargetIntactAndRemovesTheTemporary) {
  // About 214 bytes once encoded, far over the 16 byte limit, so the content cannot be written in
  // full.
  const json::Value big = json::Object{{"payload", std::string(200, 'p')}};
  struct Fault {
    const char* name;
    bool needs_permissions;  // root ignores permission bits
    rlim_t size_limit;       // 0: none
    // Runs after the old target is written, since the fault would otherwise hinder the setup
    // itself.
    std::function<void(const ScratchDir&)> arrange;
    // Runs before the checks and before the scratch directory goes away: nothing can be deleted
    // from a directory with mode 0500.
    std::function<void(const ScratchDir&)> undo;
  };
  const std::vector<Fault> faults = {
      {"write fails (file size limit)", false, 16, [](const ScratchDir&) {}, [](const ScratchDir&) {}},
      {"read-only directory", true, 0, [](const ScratchDir& d) { ::chmod(d.path().c_str(), 0500); },
       [](const ScratchDir& d) { ::chmod(d.path().c_str(), 0700); }},
  };
  for (const auto& writer : kWriters) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(std::string(writer.name) + ": " + fault.name);
      if (fault.needs_permissions && ::geteuid() == 0) continue;
      ScratchDir dir;
      fs::path target = dir / "store.json";
      write_bytes(target, "old");
      fault.arrange(dir);
      {
        // Optional because not every fault needs a limit. The inner scope lifts it as soon as the
        // write has failed, before the results are examined.
        std::optional<FileSizeLimit> limit;
        if (fault.size_limit != 0) limit.emplace(fault.size_limit);
        EXPECT_THROW(writer.write(target, big), std::system_error);
      }
      fault.undo(dir);
      EXPECT_EQ(read_bytes(target), "old");
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store.json"});
    }
  }
}

// Here the content can be written in full and only the last step fails, so the temporary file is
// complete when it has to be removed.
TEST(PrivateFiles, FailedRenameLeavesTheTargetIntactAndRemovesTheTemporary) {
  for (const auto& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    ScratchDir dir;
    // A non-empty directory cannot be replaced by a file.
    fs::create_directory(dir / "store.json");
    write_bytes(dir / "store.json" / "inside", "kept");
    EXPECT_THROW(writer.write(dir / "store.json", sample()), std::system_error);
    EXPECT_EQ(read_bytes(dir / "store.json" / "inside"), "kept");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store.json"});
  }
}

TEST(PrivateFiles, TemporaryFileIsNamedProtectedBeforeItsContentAndRenamedOverTheTarget) {
  ScratchDir dir;
  const fs::path target = dir / "pairing-identity.json";
  std::vector<std::string> events = testing::directory_events(dir.path(), [&] { private_json(target, sample()); });
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events[0].rfind("create ", 0), 0u);
  const std::string temporary = events[0].substr(7);
  // "private-" + a random part + ".tmp", in the target's directory.
  ASSERT_GT(temporary.size(), std::string("private-.tmp").size());
  EXPECT_EQ(temporary.rfind("private-", 0), 0u);
  EXPECT_EQ(temporary.substr(temporary.size() - 4), ".tmp");
  // Made owner-only, then written, then moved over the target; nothing else is touched.
  EXPECT_EQ(events, (std::vector<std::string>{"create " + temporary, "attrib " + temporary, "modify " + temporary,
                                              "moved_from " + temporary, "moved_to pairing-identity.json"}));

  // Each write draws a new name.
  std::vector<std::string> again = testing::directory_events(dir.path(), [&] { private_json(target, sample()); });
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again[0], events[0]);

  // atomic_json: "store.json." + 16 random hexadecimal digits + ".tmp", drawn anew for each write.
  const fs::path store = dir / "store.json";
  const auto atomic_events = [](const std::string& temporary) {
    return std::vector<std::string>{"create " + temporary, "attrib " + temporary, "modify " + temporary,
                                    "moved_from " + temporary, "moved_to store.json"};
  };
  std::vector<std::string> names;
  for (const RenameSync rename : {RenameSync::wait, RenameSync::wait, RenameSync::skip}) {
    // Not waiting for the rename to reach the disk changes nothing a reader of the directory sees.
    const std::vector<std::string> written =
        testing::directory_events(dir.path(), [&] { atomic_json(store, sample(), rename); });
    ASSERT_FALSE(written.empty());
    const std::string name = written[0].substr(written[0].find(' ') + 1);
    EXPECT_EQ(written, atomic_events(name));
    EXPECT_EQ(name.size(), std::string("store.json.").size() + 16 + 4) << name;
    EXPECT_EQ(name.rfind("store.json.", 0), 0u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 11), 27u) << name;
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name;
    names.push_back(name);
  }
}

TEST(PrivateFiles, ProtectMakesAFileOwnerOnlyAndFailsOnAMissingOne) {
  ScratchDir dir;
  write_bytes(dir / "f", "x");
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0666), 0);
  protect(dir / "f");
  EXPECT_EQ(mode_of(dir / "f"), 0600u);
  EXPECT_THROW(protect(dir / "missing"), std::system_error);
}

TEST(PrivateFiles, PrivateTempDirectoryIsOwnerOnlyAndNew) {
  ScratchDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  // The same prefix is used twice on purpose: the names must differ, and both directories must lie
  // directly in TMPDIR.
  fs::path a = make_private_temp_directory("corvane-tls-");
  fs::path b = make_private_temp_directory("corvane-tls-");
  ::unsetenv("TMPDIR");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), dir.path());
  EXPECT_EQ(a.filename().string().rfind("corvane-tls-", 0), 0u);
  EXPECT_EQ(mode_of(a), 0700u);
  EXPECT_EQ(mode_of(b), 0700u);
}

TEST(PrivateFiles, OwnTempDirectoriesWithThePrefixAreRemovedAndNothingElse) {
  ScratchDir dir;
  // Only this entry is both a real directory and named with the prefix; it has content at two
  // levels, so removal must be recursive. The others each miss one condition: a link to a
  // directory, a regular file, and a name that holds "tls-" but starts differently.
  fs::create_directories(dir / "corvane-tls-a1/inner");
  std::ofstream(dir / "corvane-tls-a1/key.pem") << "key";
  fs::create_directory(dir / "elsewhere");
  std::ofstream(dir / "elsewhere/key.pem") << "kept";
  fs::create_directory_symlink(dir / "elsewhere", dir / "corvane-tls-link");
  std::ofstream(dir / "corvane-tls-file") << "kept";
  fs::create_directory(dir / "other-tls-a2");
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  remove_own_temp_directories("corvane-tls-");
  ::unsetenv("TMPDIR");
  EXPECT_FALSE(fs::exists(dir / "corvane-tls-a1"));
  EXPECT_TRUE(fs::is_symlink(dir / "corvane-tls-link"));  // a link is not followed, nor removed
  EXPECT_EQ(read_bytes(dir / "elsewhere/key.pem"), "kept");
  EXPECT_EQ(read_bytes(dir / "corvane-tls-file"), "kept");
  EXPECT_TRUE(fs::is_directory(dir / "other-tls-a2"));
}

TEST(PrivateFiles, CreateNewFileNeverReusesAnExistingFile) {
  ScratchDir dir;
  create_new_file(dir / "key.pem");
  // The umask still applies here, so a new file may end up with fewer bits than 0600 but never
  // with more.
  EXPECT_EQ(mode_of(dir / "key.pem"), 0600u & ~testing::current_umask());
  EXPECT_EQ(read_bytes(dir / "key.pem"), "");
  write_synced(dir / "key.pem", "secret");
  // The file now has content, so the check after this shows that the refused call did not truncate
  // it.
  EXPECT_THROW(create_new_file(dir / "key.pem"), std::system_error);
  EXPECT_EQ(read_bytes(dir / "key.pem"), "secret");
}

}  // namespace
}  // namespace corvane

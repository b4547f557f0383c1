// ProfileStore::read_shared: the last result is reused exactly while store.json's bytes stay the
// same, and never stands in for a file that changed, broke or went away. A file that has stood
// still is not even read while its identity and times stay; every kind of change still shows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "receiver/base/errors.hpp"
#include "receiver/base/json.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "support/store_support.hpp"

namespace corvane {
namespace {

using json::Array;
using json::Object;
using json::Value;
using store_test::button_profile;
using store_test::spill;

std::string store_bytes(std::int64_t activation, const std::string& label) {
  const Value profile = button_profile("saved", label);
  const Value store = Object{{"version", 1},
                             {"profiles", Array{Object{{"revision", 2}, {"profile", profile}}}},
                             {"active", Object{{"revision", activation}, {"profileRevision", 2}, {"profile", profile}}}};
  return json::sorted_ascii(store);
}

// What read_shared answers for a store as read answers it: every entry's profile cut to its id and
// name, the rest whole.
Value cut(Value store) {
  for (Value& entry : store.as_object().find("profiles")->as_array()) {
    Value& profile = *entry.as_object().find("profile");
    profile = Object{{"id", *profile.find("id")}, {"name", *profile.find("name")}};
  }
  return store;
}

class StoreReuse : public ::testing::Test {
 protected:
  store_test::TempDir dir;
  std::filesystem::path profiles = dir.path() / "profiles";
  std::filesystem::path builtins;
  std::unique_ptr<ProfileStore> store;

  void SetUp() override {
    std::filesystem::create_directories(profiles);
    builtins = store_test::write_builtins(dir.path(), Array{button_profile("builtin-one")});
    store = std::make_unique<ProfileStore>(profiles, builtins);
  }
  // Replaces store.json by rename, as every writer does: a new file with the given bytes.
  void replace(const std::string& bytes) {
    spill(profiles / "store.json.new", bytes);
    std::filesystem::rename(profiles / "store.json.new", profiles / "store.json");
  }
  // Overwrites store.json in place (same file, no truncation) and sets its modification time back
  // to what it was, as a careless tool might: only the change time can still tell.
  void overwrite_keeping_mtime(const std::string& bytes) {
    const std::string path = (profiles / "store.json").string();
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // The file's times set to now, its bytes untouched.
  void touch() { ASSERT_EQ(::utimensat(AT_FDCWD, (profiles / "store.json").c_str(), nullptr, 0), 0); }
};

// A store whose wall clock runs ahead of the file's times: every stamp counts as settled, so only
// the identity and times decide whether the file is read.
class SettledStoreReuse : public StoreReuse {
 protected:
  void SetUp() override {
    StoreReuse::SetUp();
    StoreClocks clocks;
    clocks.wall = [] { return corvane::wall() + 3600; };
    store = std::make_unique<ProfileStore>(profiles, builtins, clocks);
  }
  // Past the file system's timestamp grain, so that the next change lands at another time.
  static void next_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
};

TEST_F(SettledStoreReuse, RenameInPlaceRewriteAndTouchWithinOneSecondAreAllSeen) {
  replace(store_bytes(5, "Aaaa"));
  const auto first = store->read_shared();
  EXPECT_EQ(store->read_shared(), first);

  // Replaced by rename with the same size, within the same second.
  next_tick();
  replace(store_bytes(5, "Bbbb"));
  const auto renamed = store->read_shared();
  EXPECT_NE(renamed, first);
  EXPECT_EQ(*renamed, cut(store->read()));

  // Rewritten in place with the same size and its modification time put back.
  next_tick();
  overwrite_keeping_mtime(store_bytes(6, "Cccc"));
  const auto rewritten = store->read_shared();
  EXPECT_EQ(ProfileStore::activation_revision(*rewritten), 6);
  EXPECT_EQ(*rewritten, cut(store->read()));

  // Touched: read again, and since the bytes are the same the result is reused.
  next_tick();
  touch();
  EXPECT_EQ(store->read_shared(), rewritten);
  // Touched after an unnoticed in-place change: the change is found.
  next_tick();
  overwrite_keeping_mtime(store_bytes(7, "Cccc"));
  touch();
  EXPECT_EQ(ProfileStore::activation_revision(*store->read_shared()), 7);
}

// Right after a change the file's times are not trusted alone: a second same-size rewrite within
// the timestamp grain, which on file systems with coarse times leaves every time as it was, is
// still found. (Where the kernel keeps fine-grained change times for files that were looked at,
// the stamp differs anyway.)
TEST_F(StoreReuse, AFreshlyChangedFileIsReadAgainEvenWhenItsStampStays) {
  replace(store_bytes(5, "Aaaa"));
  EXPECT_EQ(ProfileStore::activation_revision(*store->read_shared()), 5);
  for (int revision = 6; revision < 9; ++revision) {
    overwrite_keeping_mtime(store_bytes(revision, "Aaaa"));
    EXPECT_EQ(ProfileStore::activation_revision(*store->read_shared()), revision);
  }
}

TEST_F(StoreReuse, SameBytesReuseTheResultAndAnyChangeIsReadAfresh) {
  replace(store_bytes(5, "First"));
  const auto first = store->read_shared();
  EXPECT_EQ(*first, cut(store->read()));
  EXPECT_EQ(ProfileStore::activation_revision(*first), 5);

  // Unchanged, and rewritten with the very same bytes: the same result, not parsed again.
  EXPECT_EQ(store->read_shared(), first);
  replace(store_bytes(5, "First"));
  EXPECT_EQ(store->read_shared(), first);

  // A change the size does not show (one label letter), and a change of the activation revision.
  replace(store_bytes(5, "Firsu"));
  const auto relabelled = store->read_shared();
  EXPECT_NE(relabelled, first);
  EXPECT_EQ(*relabelled, cut(store->read()));
  replace(store_bytes(6, "Firsu"));
  const auto raised = store->read_shared();
  EXPECT_EQ(ProfileStore::activation_revision(*raised), 6);
  EXPECT_EQ(*raised, cut(store->read()));
  // An earlier result stays valid for its holder.
  EXPECT_EQ(ProfileStore::activation_revision(*first), 5);
}

TEST_F(StoreReuse, ABrokenOrMissingFileIsNeverAnsweredWithTheLastGoodOne) {
  const std::string good = store_bytes(3, "Good");
  replace(good);
  const auto before = store->read_shared();

  // Broken JSON, then valid JSON that breaks a store rule: both fail, on every call.
  replace(good.substr(0, good.size() - 1));
  EXPECT_THROW(store->read_shared(), ValueError);
  EXPECT_THROW(store->read_shared(), ValueError);
  replace(R"({"version": 2, "profiles": [], "active": null})");
  EXPECT_THROW(store->read_shared(), ProfileError);

  // The good bytes back: the earlier result is valid again and may be reused.
  replace(good);
  EXPECT_EQ(*store->read_shared(), *before);

  // No file: the empty store with the built-ins, not the last file's content.
  std::filesystem::remove(profiles / "store.json");
  const auto empty = store->read_shared();
  EXPECT_EQ(ProfileStore::activation_revision(*empty), 0);
  EXPECT_EQ(*empty, cut(store->read()));
  EXPECT_EQ(store->read_shared(), empty);

  // A file again, with the bytes last seen before it went away: read, not mistaken for "missing".
  replace(good);
  EXPECT_EQ(ProfileStore::activation_revision(*store->read_shared()), 3);
}

TEST_F(StoreReuse, TheStoresOwnWritesAreSeen) {
  replace(store_bytes(4, "Mine"));
  const auto before = store->read_shared();
  const Activation done = store->select(Value("saved"), Value(2), Value(4));
  const auto after = store->read_shared();
  EXPECT_NE(after, before);
  EXPECT_EQ(ProfileStore::activation_revision(*after), 5);
  EXPECT_EQ(ProfileStore::active_record(*after), done.active);
}

// While a fresh file's stamp settles, the file is compared with the text last read; once it has
// settled, with that text's digest. Across the change from one to the other the result is reused
// exactly while the bytes stay the same.
TEST_F(StoreReuse, ReuseHoldsAcrossTheStampSettling) {
  double ahead = 0;
  StoreClocks clocks;
  clocks.wall = [&ahead] { return corvane::wall() + ahead; };
  store = std::make_unique<ProfileStore>(profiles, builtins, clocks);
  replace(store_bytes(5, "Aaaa"));
  const auto first = store->read_shared();
  EXPECT_EQ(store->read_shared(), first);  // fresh: compared with the text
  ahead = 3600;
  EXPECT_EQ(store->read_shared(), first);  // settles here
  EXPECT_EQ(store->read_shared(), first);  // the stamp alone
  replace(store_bytes(5, "Aaaa"));          // a new file, the same bytes: compared by digest
  EXPECT_EQ(store->read_shared(), first);
  replace(store_bytes(5, "Bbbb"));
  const auto changed = store->read_shared();
  EXPECT_NE(changed, first);
  EXPECT_EQ(*changed, cut(store->read()));
  ahead = 0;                                // fresh again: compared with the new text
  replace(store_bytes(6, "Bbbb"));
  EXPECT_EQ(ProfileStore::activation_revision(*store->read_shared()), 6);
}

// The cut form keeps what the catalogue and the refresh pass read: the same catalogue, the active
// record whole, every member the store does not interpret, and entries' other members.
TEST_F(StoreReuse, TheSharedFormGivesTheSameCatalogueAndActiveRecord) {
  const Value profile = button_profile("saved", "Label");
  Value entry = Object{{"revision", 2}, {"profile", profile}, {"note", Array{1, "x"}}};
  const Value written = Object{
      {"version", 1},
      {"profiles", Array{entry}},
      {"active", Object{{"revision", 4}, {"profileRevision", 2}, {"profile", profile}}},
      {"agentConnection", Object{{"code", "0123456789ab"}, {"checkedAt", (corvane::wall() - 5) * 1000.0}}},
      {"unknown", Object{{"deep", Array{Object{{"k", nullptr}}}}}}};
  replace(json::sorted_ascii(written));
  const auto shared = store->read_shared();
  const Value full = store->read();
  EXPECT_EQ(*shared, cut(full));
  EXPECT_EQ(ProfileStore::active_record(*shared), ProfileStore::active_record(full));
  EXPECT_EQ(*shared->find("unknown"), *written.find("unknown"));
  EXPECT_EQ(*shared->find("profiles")->as_array()[0].find("note"), *entry.find("note"));
  // The catalogue ages the agent's check by the wall clock: both from the same second.
  Value a = store->summary(*shared);
  Value b = store->summary(full);
  ASSERT_NE(a.find("agentConnection"), nullptr);
  ASSERT_NE(b.find("agentConnection"), nullptr);
  EXPECT_EQ(*a.find("agentConnection")->find("code"), *b.find("agentConnection")->find("code"));
  a.as_object().erase("agentConnection");
  b.as_object().erase("agentConnection");
  EXPECT_EQ(a, b);
  EXPECT_EQ(store->summary(*shared).find("profiles")->as_array().size(), 2u);  // the built-in too
}

}  // namespace
}  // namespace corvane

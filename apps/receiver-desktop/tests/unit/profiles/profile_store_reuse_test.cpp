// ProfileStore::read_shared: the last result is reused exactly while store.json's bytes stay the
// same, and never stands in for a file that changed, broke or went away.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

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
};

TEST_F(StoreReuse, SameBytesReuseTheResultAndAnyChangeIsReadAfresh) {
  replace(store_bytes(5, "First"));
  const auto first = store->read_shared();
  EXPECT_EQ(*first, store->read());
  EXPECT_EQ(ProfileStore::activation_revision(*first), 5);

  // Unchanged, and rewritten with the very same bytes: the same result, not parsed again.
  EXPECT_EQ(store->read_shared(), first);
  replace(store_bytes(5, "First"));
  EXPECT_EQ(store->read_shared(), first);

  // A change the size does not show (one label letter), and a change of the activation revision.
  replace(store_bytes(5, "Firsu"));
  const auto relabelled = store->read_shared();
  EXPECT_NE(relabelled, first);
  EXPECT_EQ(*relabelled, store->read());
  replace(store_bytes(6, "Firsu"));
  const auto raised = store->read_shared();
  EXPECT_EQ(ProfileStore::activation_revision(*raised), 6);
  EXPECT_EQ(*raised, store->read());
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
  EXPECT_EQ(*empty, store->read());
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

}  // namespace
}  // namespace corvane

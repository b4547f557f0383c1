// Committing a generated profile into the store, and the follower's polls over a game folder.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "receiver/base/errors.hpp"
#include "receiver/consoleport/artwork.hpp"
#include "receiver/consoleport/consoleport.hpp"
#include "receiver/consoleport/sync.hpp"
#include "receiver/output/state.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "support/scratch_files.hpp"
#include "support/without_dac_override.hpp"
#include "support/wow_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json::Object;
using json::Value;

fs::path builtins_file() {
  const char* bin = std::getenv("CORVANE_BIN");
  if (!bin) throw std::runtime_error("CORVANE_BIN is not set");
  return fs::path(bin) / "BuiltInProfiles.json";
}

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const ProfileError& e) {
    return e.what();
  }
}

constexpr double kStart = 1700000000;

// A store whose lock wait runs on a hand-driven elapsed clock, so a busy store fails at once.
struct Fixture : ::testing::Test {
  testing::ScratchDir tmp{"corvane-sync"};
  fs::path game = fs::canonical(tmp.path()) / "World of Warcraft" / "_retail_";
  fs::path profiles = tmp.path() / "profiles";
  double elapsed = 0;
  double now = kStart;
  std::shared_ptr<ProfileStore> store = std::make_shared<ProfileStore>(
      profiles, builtins_file(),
      StoreClocks{[this] { return elapsed; }, [this] { return now; }, [this](double s) { elapsed += s; }});

  Value read() const { return store->read(); }
  std::int64_t activation() const { return ProfileStore::activation_revision(read()); }
  Value active_profile() const { return *ProfileStore::active_record(read()).find("profile"); }
  const Value* entry(const std::string& id) const {
    static Value kept;
    kept = read();
    for (const Value& e : kept.find("profiles")->as_array()) {
      if (e.find("profile")->find("id")->as_string() == id) return &e;
    }
    return nullptr;
  }
};

// ---- commit --------------------------------------------------------------------------------------

struct Commit : Fixture {
  Value snapshot = wow_fixture::snapshot("Hero", "abc", kStart);
  Value profile = make_profile(snapshot, *entry(kStandardProfileId)->find("profile"));
  std::string id = profile.find("id")->as_string();
};

TEST_F(Commit, SavesActivatesAndRecordsWhereItCameFrom) {
  const Value active = commit_synced_profile(*store, profile, snapshot, "/game/CorvaneBridge.lua", 0);
  EXPECT_EQ(active, Value(Object{{"revision", 1}, {"profileRevision", 1}, {"profile", profile}}));
  EXPECT_EQ(*entry(id), Value(Object{{"revision", 1}, {"profile", profile}}));
  EXPECT_EQ(*read().find("consolePortSync"),
            Value(Object{{"sourcePath", "/game/CorvaneBridge.lua"},
                         {"exportedAt", kStart},
                         {"character", *snapshot.find("character")},
                         {"profileId", id},
                         {"modifiers", *profile.find("modifiers")},
                         {"buttonCount", 2},
                         {"consolePortVersion", "2.9.5"},
                         {"actionPage", 1}}));
  // The catalogue reports it as followed.
  EXPECT_TRUE(store->summary().find("consolePortSync")->find("following")->as_bool());
}

TEST_F(Commit, EqualProfileChangesOnlyTheProvenance) {
  commit_synced_profile(*store, profile, snapshot, "/first", 0);
  snapshot.as_object().set("exportedAt", kStart + 10);
  snapshot.as_object().set("consolePortVersion", std::string(81, 'v'));  // too long: left out
  snapshot.as_object().set("actionPage", 101);                           // out of range: left out
  const Value active = commit_synced_profile(*store, profile, snapshot, "/second", 1);
  EXPECT_EQ(active.find("revision")->as_int(), 1);
  EXPECT_EQ(entry(id)->find("revision")->as_int(), 1);
  const Value record = *read().find("consolePortSync");
  EXPECT_EQ(record.find("sourcePath")->as_string(), "/second");
  EXPECT_EQ(record.find("exportedAt")->as_double(), kStart + 10);
  EXPECT_EQ(record.find("consolePortVersion"), nullptr);
  EXPECT_EQ(record.find("actionPage"), nullptr);
}

TEST_F(Commit, ChangedProfileReplacesItsEntryInPlace) {
  commit_synced_profile(*store, profile, snapshot, "/p", 0);
  const std::size_t place = read().find("profiles")->as_array().size() - 1;
  store->select(kStandardProfileId, 1, 1);  // something else active meanwhile
  Value changed = profile;
  changed.as_object().set("name", "Renamed");
  const Value active = commit_synced_profile(*store, changed, snapshot, "/p", 2);
  EXPECT_EQ(active, Value(Object{{"revision", 3}, {"profileRevision", 2}, {"profile", changed}}));
  const Value after = read();
  const json::Array& entries = after.find("profiles")->as_array();
  EXPECT_EQ(entries.size(), place + 1);
  EXPECT_EQ(entries[place], Value(Object{{"revision", 2}, {"profile", changed}}));
  // The same profile again while another is active: activated again, a new entry revision.
  store->select(kStandardProfileId, 1, 3);
  EXPECT_EQ(commit_synced_profile(*store, changed, snapshot, "/p", 4).find("profileRevision")->as_int(), 3);
}

TEST_F(Commit, Refusals) {
  EXPECT_EQ(failure_of([&] { commit_synced_profile(*store, profile, snapshot, "/p", 1); }), kProfilesChanged);
  EXPECT_FALSE(fs::exists(store->store_path()));
  Value broken = profile;
  broken.as_object().erase("name");
  EXPECT_EQ(failure_of([&] { commit_synced_profile(*store, broken, snapshot, "/p", 0); }), kInvalidProfile);

  // An entry at the last revision cannot count up.
  store->transaction([&](Value& s) {
    s.as_object()["profiles"].as_array().push_back(Object{{"revision", kMaxRevision}, {"profile", profile}});
  });
  Value changed = profile;
  changed.as_object().set("name", "Renamed");
  EXPECT_EQ(failure_of([&] { commit_synced_profile(*store, changed, snapshot, "/p", 0); }), kInvalidProfile);

  // A full list takes no new entry.
  store->transaction([&](Value& s) {
    json::Array& list = s.as_object()["profiles"].as_array();
    for (int i = static_cast<int>(list.size()); i < 256; ++i) {
      Value p = profile;
      p.as_object().set("id", "filler-" + std::to_string(i));
      list.push_back(Object{{"revision", 1}, {"profile", p}});
    }
  });
  Value other = make_profile(wow_fixture::snapshot("Alt", "other-guid", kStart), profile);
  EXPECT_EQ(failure_of([&] { commit_synced_profile(*store, other, snapshot, "/p", 0); }), kInvalidProfile);
}

// ---- ConsolePortSync -----------------------------------------------------------------------------

// Sets the file's modification time `seconds` after the start of the test, so stamps differ (or
// match) exactly as the test says whatever the file system's time resolution.
void stamp(const fs::path& file, int seconds) {
  static const auto base = fs::file_time_type::clock::now();
  fs::last_write_time(file, base + std::chrono::seconds(seconds));
}

struct Sync : Fixture {
  int requests = 0;
  std::function<void()> during_lookup;  // runs inside the icon request, on the sync's pool thread
  std::shared_ptr<IconLookup> lookup = std::make_shared<IconLookup>(
      [this](const HttpsRequest&) -> Object {
        ++requests;
        if (during_lookup) during_lookup();
        return Object{{"icon", "Spell_Fire_FlameBolt"}};
      },
      [] { return 0.0; }, "https://tooltips.invalid");
  ConsolePortSync sync{store, {game.parent_path()}, [this] { return now; }, lookup};

  fs::path write(const std::string& name, const std::string& guid, int at, double exported = kStart) {
    const fs::path file = wow_fixture::write_character(game, "ACCOUNT", "Realm", name,
                                                       wow_fixture::snapshot(name, guid, exported));
    stamp(file, at);
    return file;
  }
  // One poll, as the refresh loop runs them: when it started icon lookups, the poll their end asks
  // for (due) follows once they are done.
  void poll() {
    sync.poll(false);
    if (!sync.fetching() && !sync.due()) return;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sync.fetching() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_FALSE(sync.fetching()) << "the icon lookups never ended";
    ASSERT_TRUE(sync.due());
    sync.poll(false);
    EXPECT_FALSE(sync.due());
  }
  std::string active_name() const { return active_profile().find("name")->as_string(); }
};

TEST_F(Sync, BaselineThenReload) {
  EXPECT_EQ(sync.detail(), kSyncWaiting);
  EXPECT_TRUE(sync.enabled());
  const fs::path file = write("Hero", "guid-1", 1);
  sync.poll(true);  // the snapshot on disk at start is not applied
  poll();
  EXPECT_EQ(sync.detail(), kSyncWaiting);
  EXPECT_EQ(activation(), 0);

  stamp(file, 2);  // /reload: a new modification time
  poll();
  EXPECT_EQ(sync.detail(), "ConsolePort: Hero synced after reload");
  EXPECT_EQ(activation(), 1);
  EXPECT_EQ(active_name(), "Hero \u00b7 ConsolePort");
  EXPECT_EQ(active_profile().find("controls")->as_array().size(), 19u);
  EXPECT_EQ(read().find("consolePortSync")->find("sourcePath")->as_string(), fs::canonical(file).string());
  EXPECT_EQ(requests, 1);  // Fireball's icon
  EXPECT_FALSE(sync.pending());
}

TEST_F(Sync, SameSnapshotAgainKeepsTheRevisions) {
  const fs::path file = write("Hero", "guid-1", 1);
  sync.poll(true);
  stamp(file, 2);
  poll();
  const Value first = read();
  // The addon writes the same bindings again a little later.
  now += 5;
  write("Hero", "guid-1", 3, kStart + 5);
  poll();
  EXPECT_EQ(sync.detail(), "ConsolePort: Hero synced after reload");
  EXPECT_EQ(activation(), 1);
  EXPECT_EQ(*read().find("profiles"), *first.find("profiles"));
  EXPECT_EQ(read().find("consolePortSync")->find("exportedAt")->as_double(), kStart + 5);
  EXPECT_EQ(requests, 1);  // the icon came from the cache
}

TEST_F(Sync, LaterOfTwoReloadsWins) {
  const fs::path a = write("Alpha", "guid-a", 1), b = write("Bravo", "guid-b", 1);
  sync.poll(true);
  stamp(a, 3);
  stamp(b, 2);
  poll();
  EXPECT_EQ(sync.detail(), "ConsolePort: Alpha synced after reload");
  EXPECT_EQ(active_name(), "Alpha \u00b7 ConsolePort");
  poll();  // Bravo was stamped: not applied until it changes again
  EXPECT_EQ(active_name(), "Alpha \u00b7 ConsolePort");
  stamp(b, 4);
  poll();
  EXPECT_EQ(active_name(), "Bravo \u00b7 ConsolePort");
}

TEST_F(Sync, BusyStoreIsRetriedUntilTheSnapshotIsStale) {
  const fs::path file = write("Hero", "guid-1", 1);
  sync.poll(true);
  fs::create_directories(store->lock_path());  // the local agent holds the lock
  stamp(file, 2);
  poll();
  EXPECT_EQ(sync.detail(), "ConsolePort: Profiles are busy. Try again shortly.");
  EXPECT_TRUE(sync.pending());
  now += 100;
  poll();  // no file changed: the pending snapshot is tried again
  EXPECT_TRUE(sync.pending());
  fs::remove(store->lock_path());
  poll();
  EXPECT_EQ(sync.detail(), "ConsolePort: Hero synced after reload");
  EXPECT_FALSE(sync.pending());

  // Busy again, until the snapshot is more than 300 s old: then it fails as stale and is dropped.
  fs::create_directories(store->lock_path());
  write("Hero", "guid-1", 3, now);
  poll();
  EXPECT_TRUE(sync.pending());
  now += 301;
  poll();
  EXPECT_EQ(sync.detail(), "ConsolePort: Reload WoW to save a fresh ConsolePort snapshot.");
  EXPECT_FALSE(sync.pending());
  fs::remove(store->lock_path());
  poll();
  EXPECT_EQ(sync.detail(), "ConsolePort: Reload WoW to save a fresh ConsolePort snapshot.");
  EXPECT_EQ(activation(), 1);
}

TEST_F(Sync, StoreChangedWhileTheProfileWasBuilt) {
  const fs::path file = write("Hero", "guid-1", 1);
  sync.poll(true);
  ProfileStore agent(profiles, builtins_file());
  during_lookup = [&] { agent.select("standard-gamepad", 1, 0); };
  stamp(file, 2);
  poll();
  EXPECT_EQ(sync.detail(), "ConsolePort: Profiles changed. Refresh the list and try again.");
  EXPECT_FALSE(sync.pending());
  during_lookup = nullptr;
  poll();  // dropped: not tried again
  EXPECT_EQ(active_profile().find("id")->as_string(), "standard-gamepad");

  // With that profile active, following has stopped.
  stamp(file, 3);
  poll();
  EXPECT_EQ(sync.detail(), "ConsolePort: Select a ConsolePort controller to enable automatic sync.");
  EXPECT_EQ(active_profile().find("id")->as_string(), "standard-gamepad");
}

TEST_F(Sync, FileChangedWhileTheProfileWasBuilt) {
  // Rewritten with the same size and modification time, so only the read before the commit
  // can tell.
  const fs::path file = write("Hero", "guid-1", 1);
  sync.poll(true);
  during_lookup = [&] { write("Hero", "guid-2", 2); };
  stamp(file, 2);
  poll();
  EXPECT_EQ(sync.detail(), "ConsolePort: Snapshot changed during sync. Reload WoW to retry.");
  EXPECT_EQ(activation(), 0);
  during_lookup = nullptr;
  stamp(file, 3);
  poll();
  EXPECT_EQ(sync.detail(), "ConsolePort: Hero synced after reload");
  EXPECT_EQ(read().find("consolePortSync")->find("character")->find("guid")->as_string(), "guid-2");
}

TEST_F(Sync, AReloadWhileIconsAreLookedUpReplacesTheWaitingSnapshot) {
  const fs::path file = write("Hero", "guid-1", 1);
  sync.poll(true);
  during_lookup = [&] { write("Hero", "guid-3", 5, kStart + 1); };
  stamp(file, 2);
  poll();
  EXPECT_EQ(sync.detail(), "ConsolePort: Hero synced after reload");
  EXPECT_EQ(read().find("consolePortSync")->find("character")->find("guid")->as_string(), "guid-3");
  EXPECT_EQ(activation(), 1);
}

TEST_F(Sync, TheWorkerNeverWaitsForALookup) {
  // The lookup is held until the test lets it go: polls meanwhile return at once, commit nothing
  // and leave the snapshot pending; the poll after the lookup commits with its icon.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> asked{false};
  during_lookup = [&] {
    asked = true;
    released.wait();
  };
  const fs::path file = write("Hero", "guid-1", 1);
  sync.poll(true);
  stamp(file, 2);
  sync.poll(false);
  while (!asked) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) {
    sync.poll(false);
    EXPECT_TRUE(sync.pending());
    EXPECT_TRUE(sync.fetching());
    EXPECT_FALSE(sync.due());
    EXPECT_EQ(sync.detail(), kSyncWaiting);
    EXPECT_EQ(activation(), 0);
  }
  release.set_value();
  while (sync.fetching()) std::this_thread::yield();
  EXPECT_TRUE(sync.due());
  sync.poll(false);
  EXPECT_EQ(sync.detail(), "ConsolePort: Hero synced after reload");
  EXPECT_FALSE(sync.pending());
  EXPECT_NE(json::compact_utf8(active_profile()).find("\"icon\":\"spell_fire_flamebolt\""), std::string::npos)
      << "the looked-up icon is in the committed profile";
}

TEST_F(Sync, ReadFailuresAndTheirTexts) {
  const fs::path hero = write("Hero", "guid-1", 1);
  const fs::path alt = write("Alt", "guid-2", 1);
  sync.poll(true);
  wow_fixture::write_file(hero, "return {}");
  stamp(hero, 2);
  poll();
  EXPECT_EQ(sync.detail(), "ConsolePort: Invalid addon saved variables.");
  // A failed file keeps its stamp: another character's reload is not hidden by it next time.
  stamp(alt, 3);
  poll();
  EXPECT_EQ(sync.detail(), "ConsolePort: Alt synced after reload");
  poll();
  EXPECT_EQ(sync.detail(), "ConsolePort: Alt synced after reload");

  // A file the receiver may not read.
  stamp(hero, 4);
  ASSERT_EQ(::chmod(hero.c_str(), 0), 0);
  {
    testing::WithoutDacOverride restricted;
    poll();
  }
  EXPECT_EQ(sync.detail(), kConsolePortUnreadable);
}

TEST_F(Sync, StaleSnapshotFailsAtOnce) {
  const fs::path file = write("Hero", "guid-1", 1, kStart - 301);
  sync.poll(true);
  stamp(file, 2);
  poll();
  EXPECT_EQ(sync.detail(), "ConsolePort: Reload WoW to save a fresh ConsolePort snapshot.");
  EXPECT_FALSE(sync.pending());
}

TEST_F(Sync, Reconfiguration) {
  ConsolePortSync idle(store);
  EXPECT_EQ(idle.detail(), kConsolePortNoFolder);
  EXPECT_FALSE(idle.enabled());

  const fs::path file = write("Hero", "guid-1", 1);
  sync.poll(true);
  stamp(file, 2);
  sync.configure({});
  EXPECT_EQ(sync.detail(), kSyncOff);
  EXPECT_FALSE(sync.enabled());
  // Folders again: a baseline, so the change made meanwhile is not applied; the next one is.
  sync.configure({game.parent_path()});
  EXPECT_EQ(sync.detail(), kSyncWaiting);
  EXPECT_TRUE(sync.enabled());
  poll();
  EXPECT_EQ(activation(), 0);
  stamp(file, 3);
  poll();
  EXPECT_EQ(activation(), 1);
}

}  // namespace
}  // namespace corvane

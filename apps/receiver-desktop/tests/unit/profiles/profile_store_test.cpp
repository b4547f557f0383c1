#include "receiver/profiles/profile_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "receiver/base/errors.hpp"
#include "receiver/profiles/write_lock.hpp"
#include "receiver/profiles/profiles.hpp"
#include "receiver/output/state.hpp"
#include "support/store_support.hpp"

namespace corvane {
namespace {

using json::Array;
using json::Object;
using json::Value;
using store_test::button_profile;
using store_test::cloud_source;
using store_test::slurp;
using store_test::spill;

// Expected for a request, a saved entry, an active record or a built-in whose content breaks a
// rule. Faults in the outer shape of the store give kInvalidStore instead.
constexpr const char* kInvalidProfileText = "Invalid controller profile.";

// Runs `f` and returns the ProfileError's sentence; fails the test for anything else.
std::string profile_failure(const std::function<void()>& f) {
  // The ProfileError handler stands first so that the general one cannot take its place. The
  // sentence is copied into the returned string before the exception object is gone. After a wrong
  // outcome the function still returns, with an empty string, so the caller's comparison fails
  // beside the reason recorded here and the remaining cases still run.
  try {
    f();
  } catch (const ProfileError& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a ProfileError: " << e.what();
    return "";
  }
  ADD_FAILURE() << "no failure";
  return "";
}

mode_t mode_of(const std::filesystem::path& path) {
  // Zeroed so that a failed stat, reported on the next line, gives mode 0 instead of whatever was
  // on the stack.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permission, set-id and sticky bits: a directory's
  // 040700 becomes 0700, which a test can compare directly.
  return st.st_mode & 07777;
}

// The revision defaults to 1 because that is the revision a built-in has when the store merges it
// in.
Value entry(const Value& profile, std::int64_t revision = 1) {
  return Object{{"revision", revision}, {"profile", profile}};
}

// The active member is present even when nothing is active, as null. A read of a missing
// store.json is expected in this same form, so the two compare equal.
Value store_of(Array entries, Value active = nullptr) {
  return Object{{"version", 1}, {"profiles", std::move(entries)}, {"active", std::move(active)}};
}

// Carries two separate counters: revision counts activations of the whole store, profileRevision
// names the saved entry's revision that was activated. Both are Values rather than integers so
// that a test can also pass 0, 1.5 or another bad value.
Value active_of(const Value& profile, const Value& revision, const Value& profile_revision = 1) {
  return Object{{"revision", revision}, {"profileRevision", profile_revision}, {"profile", profile}};
}

// The members are initialised in the order they are declared, and later ones use earlier ones: dir
// needs tmp, and builtins writes out cp and plain. Moving one above what it reads would use an
// object not yet constructed.
class StoreTest : public ::testing::Test {
 protected:
  store_test::TempDir tmp;
  // Two levels below the temporary directory, and neither is created here, so a test can tell that
  // a read creates nothing and that the first write creates both with private modes.
  std::filesystem::path dir = tmp.path() / "state" / "profiles";
  Value cp = button_profile("consoleport-standard", "Standard", true);
  Value plain = button_profile("plain-pad", "Plain");
  std::filesystem::path builtins = store_test::write_builtins(tmp.path(), Array{cp, plain});
  // Seconds on the clock that lock waits are measured with. It moves only inside the sleep
  // callback, so a test reads the time spent waiting as the difference of two values.
  double elapsed = 100.0;
  // Wall time in seconds, used for the age of the agent connection. Waiting for the lock does not
  // move it.
  double now = 1'700'000'000.0;
  // Every duration the store asked to sleep, in order; tests that look at it clear it first.
  std::vector<double> sleeps;
  // Runs after each sleep and may change the files as another writer would. A hook that captures a
  // loop's locals by reference must be replaced or cleared before a later sleep could call it.
  std::function<void()> on_sleep;

  // Each call loads the built-ins file again and cleans up locks of ended processes, so the moment
  // of the call matters in the lock tests. The clocks capture this fixture, so a store must not be
  // used after the fixture is gone.
  ProfileStore make() {
    return ProfileStore(dir, builtins,
                        StoreClocks{[this] { return elapsed; }, [this] { return now; },
                                    [this](double s) {
                                      // The time is advanced before the hook runs, so a hook that
                                      // compares elapsed with a deadline sees the moment at which
                                      // the sleep ends.
                                      sleeps.push_back(s);
                                      elapsed += s;
                                      if (on_sleep) on_sleep();
                                    }});
  }
  std::filesystem::path file() const { return dir / "store.json"; }
  std::filesystem::path lock() const { return dir / "write.lock"; }
  // Takes bytes, not a Value, so that a test can store text that no JSON writer would produce:
  // duplicate keys, a cut-off object, 1e999 or a lone surrogate escape.
  void write_raw(const std::string& bytes) {
    std::filesystem::create_directories(dir);
    spill(file(), bytes);
  }
  void write_store(const Value& store) { write_raw(json::compact_utf8(store)); }
  // Parses the file without going through ProfileStore. store.read() also merges the built-ins in,
  // which would hide whether they had really been saved.
  Value on_disk() const { return json::load_json(slurp(file())); }
};

TEST_F(StoreTest, EmptyStoreReadsBuiltInsAndFirstSelectSavesThem) {
  ProfileStore store = make();
  Value read = store.read();
  // With no file, both built-ins appear at revision 1 in the order of their list, and nothing is
  // active.
  EXPECT_EQ(read, store_of(Array{entry(cp), entry(plain)}));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "state")) << "a read creates nothing";

  // The catalogue carries id, name and revision of each profile but not its layout. An activation
  // revision of 0 stands for nothing activated yet.
  Value catalog = store.summary();
  EXPECT_EQ(
      catalog,
      Value(Object{{"profiles",
                    Array{Object{{"id", "consoleport-standard"}, {"name", "Standard pad"}, {"revision", 1}},
                          Object{{"id", "plain-pad"}, {"name", "Plain pad"}, {"revision", 1}}}},
                   {"activationRevision", 0},
                   {"cloudAdoptionSupported", true},
                   {"agentCheckSupported", true}}));

  // The arguments are the profile id, the entry revision the caller saw and the activation
  // revision it expects. Here entry revision 1 and activation revision 0 both match, so the
  // activation becomes 1.
  Activation result = store.select("consoleport-standard", 1, 0);
  EXPECT_EQ(result.active, active_of(cp, 1));
  EXPECT_EQ(*result.catalog.find("activationRevision"), Value(1));
  // The first write saves the merged list, so both built-ins become saved entries although only
  // one was selected.
  EXPECT_EQ(on_disk(), store_of(Array{entry(cp), entry(plain)}, active_of(cp, 1)));
  EXPECT_EQ(store.read(), on_disk());
  EXPECT_FALSE(std::filesystem::exists(lock()));
  EXPECT_EQ(mode_of(dir), 0700u);
  // The parent directory is created by the store as well and has to be just as private.
  EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  // Read as unsigned char because a byte from 0x80 up is negative in a signed char and would pass
  // the comparison unnoticed.
  for (unsigned char c : slurp(file())) ASSERT_LT(c, 0x80) << "the store is written as pure ASCII";
}

TEST_F(StoreTest, SelectRefusesStaleOrMalformedRequestsWithoutWriting) {
  ProfileStore store = make();
  store.select("consoleport-standard", 1, 0);
  const std::string before = slurp(file());
  const std::string changed = kProfilesChanged, invalid_revision = kInvalidActivationRevision;
  struct Case {
    Value id, revision, expected;
    std::string message;
  } cases[] = {
      {"consoleport-standard", 1, 0, changed},
      {"consoleport-standard", 1, 2, changed},
      {"consoleport-standard", 1, -1, invalid_revision},
      {"consoleport-standard", 1, 1.5, invalid_revision},
      {"consoleport-standard", 1, 1.0, invalid_revision},
      {"consoleport-standard", 1, true, invalid_revision},
      {"consoleport-standard", 1, "1", invalid_revision},
      {"consoleport-standard", 1, kMaxRevision + 1, invalid_revision},
      {"missing-pad", 1, 1, changed},
      {"consoleport-standard", 2, 1, changed},
      {"Consoleport-standard", 1, 1, kInvalidProfileText},
      {"-pad", 1, 1, kInvalidProfileText},
      {7, 1, 1, kInvalidProfileText},
      {"consoleport-standard", 0, 1, kInvalidProfileText},
      {"consoleport-standard", 1.0, 1, kInvalidProfileText},
      {"consoleport-standard", "1", 1, kInvalidProfileText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::compact_utf8(Array{c.id, c.revision, c.expected}));
    EXPECT_EQ(profile_failure([&] { store.select(c.id, c.revision, c.expected); }), c.message);
    EXPECT_EQ(slurp(file()), before);
    EXPECT_FALSE(std::filesystem::exists(lock()));
  }
}

TEST_F(StoreTest, ActivationRevisionAtItsCeilingCannotGrow) {
  write_store(store_of(Array{entry(cp)}, active_of(cp, kMaxRevision)));
  ProfileStore store = make();
  EXPECT_EQ(ProfileStore::activation_revision(store.read()), kMaxRevision);
  EXPECT_EQ(profile_failure([&] { store.select("consoleport-standard", 1, kMaxRevision); }),
            kProfilesChanged);
  write_store(store_of(Array{entry(cp)}, active_of(cp, kMaxRevision - 1)));
  EXPECT_EQ(*store.select("consoleport-standard", 1, kMaxRevision - 1).active.find("revision"),
            Value(kMaxRevision));
}

TEST_F(StoreTest, SelectCountsUpEveryTimeAndWritesAWholeNewRecord) {
  Value old_label = button_profile("plain-pad", "Old");
  // The active record is a copy that may lag behind the saved entry. Here it holds the old label
  // and profile revision 1, while the entry saved below is at revision 3.
  Value record = active_of(old_label, 5);
  record.as_object().set("agentExtra", "not carried over");
  write_store(store_of(Array{entry(plain, 3)}, record));
  ProfileStore store = make();

  // Activation goes from 5 to 6 and profileRevision from 1 to 3. The record is built anew, so the
  // additional member set on the old one is gone, unlike unknown members elsewhere in the store,
  // which are kept.
  Activation first = store.select("plain-pad", 3, 5);
  // The saved entry, not the old active copy, becomes the layout.
  EXPECT_EQ(first.active, active_of(plain, 6, 3));
  EXPECT_EQ(ProfileStore::active_record(on_disk()), active_of(plain, 6, 3));
  // Selecting the profile that is already active counts as a new activation, 6 to 7. adopt differs
  // here: it keeps the revision when the same content is active.
  Activation second = store.select("plain-pad", 3, 6);
  EXPECT_EQ(*second.active.find("revision"), Value(7));
  EXPECT_EQ(*second.catalog.find("activationRevision"), Value(7));
  EXPECT_EQ(profile_failure([&] { store.select("plain-pad", 3, 6); }), kProfilesChanged);
}

TEST_F(StoreTest, AdoptSavesOnceAndKeepsTheRevisionForTheSameContent) {
  ProfileStore store = make();
  Value cloud = button_profile("raid-pad", "Raid");
  Value source = cloud_source("raid-pad");
  // The saved copy does not keep the cloud's own id. It gets an id derived from the source and the
  // profile, so local below is the cloud profile with just the id replaced.
  const std::string local_id = cloud_id(source, cloud);
  Value local = cloud;
  local.as_object().set("id", local_id);

  Activation first = store.adopt(cloud, source, 0);
  EXPECT_EQ(first.active, active_of(local, 1));
  // The adoption member tells the caller under which local id and entry revision the cloud profile
  // is now saved.
  EXPECT_EQ(*first.catalog.find("adoption"),
            Value(Object{{"profileId", local_id}, {"profileRevision", 1}, {"source", source}}));
  Value saved = on_disk();
  // Two built-ins and the adopted profile, which goes to the end.
  ASSERT_EQ(saved.find("profiles")->as_array().size(), 3u);
  Value expected_entry = entry(local);
  expected_entry.as_object().set("cloudSource", source);
  EXPECT_EQ(saved.find("profiles")->as_array().back(), expected_entry);

  // The caller passes the current activation revision, 1, and gets 1 back: the same content from
  // the same entry is already active, so there is nothing to activate.
  Activation again = store.adopt(cloud, source, 1);
  EXPECT_EQ(again.active, active_of(local, 1));
  EXPECT_EQ(on_disk(), saved);
  // The expected revision is checked even when the profile is already active, so a caller with an
  // old view is refused rather than told that all is well.
  EXPECT_EQ(profile_failure([&] { store.adopt(cloud, source, 0); }), kProfilesChanged);

  // A changed label under the same source meets the entry saved before. It is refused instead of
  // overwriting that entry or being saved as a second one.
  Value relabelled = button_profile("raid-pad", "Raid 2");
  EXPECT_EQ(profile_failure([&] { store.adopt(relabelled, source, 1); }), kDifferentCloudContent);
  EXPECT_EQ(on_disk(), saved);

  // Another profile activated in between: adopting again activates the cloud entry anew.
  store.select("plain-pad", 1, 1);
  // The select above moved the activation from 1 to 2, so this adoption expects 2 and makes 3. The
  // saved entry is used again, and the list stays at three.
  EXPECT_EQ(store.adopt(cloud, source, 2).active, active_of(local, 3));
  EXPECT_EQ(on_disk().find("profiles")->as_array().size(), 3u);
}

TEST_F(StoreTest, AdoptComparesSavedContentAsJsonValues) {
  Value cloud = button_profile("raid-pad", "Raid");
  Value source = cloud_source("raid-pad");
  const std::string local_id = cloud_id(source, cloud);
  // The same content as another writer may lay it out: members reversed, 0 and 1 written as reals.
  Value local = button_profile(local_id, "Raid");
  // A reference into local, so the assignment below changes the profile itself. It has to happen
  // before saved_entry and the active record copy local.
  Object& frame = local.as_object().find("controls")->as_array()[0].as_object().find("frame")->as_object();
  frame = Object{{"x", 0.0}, {"y", 0.0}, {"width", 1.0}, {"height", 1.0}};
  Value saved_entry =
      Object{{"revision", 1}, {"profile", local}, {"cloudSource", store_test::reversed(source)}};
  // Member order is reversed at the outer levels too, so neither a comparison of bytes nor one
  // that depends on member order would find the content equal.
  write_raw(json::compact_ascii(store_test::reversed(store_of(Array{saved_entry}, active_of(local, 4, 1)))));
  ProfileStore store = make();

  Activation result = store.adopt(cloud, source, 4);
  EXPECT_EQ(*result.active.find("revision"), Value(4)) << "the same content at revision 1 is already active";
  // The file was written with one entry and now has three: the transaction wrote the merged list,
  // adding the two built-ins, although the activation stayed at 4.
  EXPECT_EQ(on_disk().find("profiles")->as_array().size(), 3u) << "no entry added beside the built-ins";

  // Active with the same content but from another profile revision: a new activation.
  write_store(store_of(Array{saved_entry}, active_of(local, 4, 2)));
  // The entry is at revision 1 but the active record names profile revision 2. Equal content is
  // not enough to keep the activation, so it goes from 4 to 5.
  EXPECT_EQ(*store.adopt(cloud, source, 4).active.find("revision"), Value(5));
}

TEST_F(StoreTest, AdoptRefusesAnEntryWithTheCloudIdButOtherProvenance) {
  Value cloud = button_profile("raid-pad", "Raid");
  Value source = cloud_source("raid-pad");
  Value local = cloud;
  local.as_object().set("id", cloud_id(source, cloud));
  ProfileStore store = make();
  // Saved under the derived id without any source (legitimate for a store, not the same revision).
  write_store(store_of(Array{entry(local)}));
  // Nothing is active, so the expected 0 is right and the refusal comes from the entry alone:
  // without a recorded source it cannot be shown to be this cloud revision, even with equal
  // content.
  EXPECT_EQ(profile_failure([&] { store.adopt(cloud, source, 0); }), kDifferentCloudContent);
  // A source that fails its own checks is refused before the store is touched.
  EXPECT_EQ(profile_failure([&] { store.adopt(cloud, cloud_source("other-pad"), 0); }), kInvalidProfileText);
  Value bad_profile = cloud;
  bad_profile.as_object().set("schemaVersion", 2);
  EXPECT_EQ(profile_failure([&] { store.adopt(bad_profile, source, 0); }), kInvalidProfileText);
}

TEST_F(StoreTest, AdoptRefusesWhenTheDerivedIdPushesTheProfileOverItsLimit) {
  // A cloud id of one character grows by 45 bytes when the derived id replaces it; the profile is
  // filled to 59990 bytes, valid as sent and too large as stored.
  Value cloud = button_profile("r", "Raid");
  Array& controls = cloud.as_object().find("controls")->as_array();
  Array& mappings = cloud.as_object().find("mappings")->as_array();
  while (json::encoded(cloud).size() <= 60000) {
    const std::string id = "c" + std::to_string(controls.size());
    Object layers;
    for (std::string_view modifier : kModifiers)
      layers.set(std::string(modifier), Object{{"label", std::string(80, 'm')}});
    controls.push_back(Object{{"id", id},
                              {"type", "button"},
                              {"label", std::string(80, 'l')},
                              {"badge", std::string(80, 'b')},
                              {"frame", Object{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}},
                              {"layers", layers}});
    mappings.push_back(Object{{"controlId", id}, {"outputs", Array{"b"}}});
  }
  // Shave single characters off the long texts, last controls first.
  for (auto c = controls.rbegin(); c != controls.rend() && json::encoded(cloud).size() > 59990; ++c) {
    std::vector<Value*> texts = {c->as_object().find("badge"), c->as_object().find("label")};
    for (auto& [modifier, layer] : c->as_object().find("layers")->as_object())
      texts.push_back(layer.as_object().find("label"));
    for (Value* t : texts) {
      while (t != nullptr && t->as_string().size() > 1 && json::encoded(cloud).size() > 59990)
        t->as_string().pop_back();
    }
  }
  ASSERT_EQ(json::encoded(cloud).size(), 59990u);
  ASSERT_NO_THROW(validate_profile(cloud));
  ProfileStore store = make();
  EXPECT_EQ(profile_failure([&] { store.adopt(cloud, cloud_source("r"), 0); }),
            "Profile exceeds 60000 bytes.");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(StoreTest, AFullListShowsNoFurtherBuiltInsAndRefusesNewCloudProfiles) {
  Array entries;
  // 255 saved entries leave a single place in a list of 256. The first built-in takes it and the
  // second is left out without an error.
  for (int i = 0; i < 255; ++i) entries.push_back(entry(button_profile("saved-" + std::to_string(i))));
  write_store(store_of(entries));
  ProfileStore store = make();
  Value read = store.read();
  ASSERT_EQ(read.find("profiles")->as_array().size(), 256u);
  EXPECT_EQ(read.find("profiles")->as_array().back(), entry(cp))
      << "built-ins merge in file order until full";

  // Now the saved entries fill the list by themselves and no built-in is shown. The store is still
  // valid; the limit only stops additions.
  entries.push_back(entry(button_profile("saved-255")));
  write_store(store_of(entries));
  read = store.read();
  ASSERT_EQ(read.find("profiles")->as_array().size(), 256u);
  for (const auto& e : read.find("profiles")->as_array()) {
    EXPECT_NE(*e.find("profile")->find("id"), Value("consoleport-standard"));
  }
  const std::string before = slurp(file());
  // The adopted profile would be entry 257. The other arguments are valid and the expected
  // revision 0 is current, so the limit is what refuses it.
  EXPECT_EQ(profile_failure([&] { store.adopt(button_profile("raid-pad"), cloud_source("raid-pad"), 0); }),
            kProfileLimitReached);
  EXPECT_EQ(slurp(file()), before);
  // A saved built-in id keeps the saved entry, not the packaged one.
  write_store(store_of(Array{entry(button_profile("plain-pad", "Mine"), 4)}));
  // Saved entries come first, with their own content and revision, and only built-ins whose id is
  // not among them follow. The packaged plain-pad is therefore dropped and the other built-in
  // comes second.
  EXPECT_EQ(store.read().find("profiles")->as_array(),
            (Array{entry(button_profile("plain-pad", "Mine"), 4), entry(cp)}));
}

TEST_F(StoreTest, InvalidStoresFailEveryOperationAndAreLeftAlone) {
  Value cloud = button_profile("raid-pad");
  Value source = cloud_source("raid-pad");
  Value local = cloud;
  local.as_object().set("id", cloud_id(source, cloud));
  auto with_source = [&](std::int64_t revision, const Value& src, const Value& profile) {
    Value e = entry(profile, revision);
    e.as_object().set("cloudSource", src);
    return e;
  };
  auto text = [](const Value& v) { return json::compact_utf8(v); };
  Value bad_profile = plain;
  bad_profile.as_object().set("schemaVersion", 2);
  Array too_many;
  for (int i = 0; i < 257; ++i) too_many.push_back(entry(button_profile("p-" + std::to_string(i))));
  Value no_profile_revision = Object{{"revision", 1}, {"profile", plain}};
  Array too_many_first_bad = too_many;
  too_many_first_bad[0] = entry(bad_profile);

  const std::string store_msg = kInvalidStore, profile_msg = kInvalidProfileText, ok;
  struct Case {
    std::string bytes;
    std::string message;  // empty: valid
  } cases[] = {
      {"[]", store_msg},
      {"{}", store_msg},
      {R"({"version":2,"profiles":[]})", store_msg},
      {R"({"version":1.0,"profiles":[]})", store_msg},
      {R"({"version":true,"profiles":[]})", store_msg},
      {R"({"version":1,"profiles":{}})", store_msg},
      {R"({"version":1})", store_msg},
      {text(store_of(too_many)), store_msg},
      {R"({"version":1,"profiles":[1]})", profile_msg},
      {text(store_of(Array{entry(plain, 0)})), profile_msg},
      {text(store_of(Array{entry(plain, kMaxRevision + 1)})), profile_msg},
      {R"({"version":1,"profiles":[{"revision":1.0,"profile":)" + text(plain) + "}]}", profile_msg},
      {R"({"version":1,"profiles":[{"revision":"1","profile":)" + text(plain) + "}]}", profile_msg},
      {R"({"version":1,"profiles":[{"revision":1}]})", profile_msg},
      {text(store_of(Array{entry(bad_profile)})), profile_msg},
      {text(store_of(Array{entry(plain), entry(button_profile("plain-pad", "Other"), 2)})),
       kDuplicateSavedProfile},
      {text(store_of(Array{with_source(1, "https://x.test", local)})), profile_msg},
      {text(store_of(Array{with_source(1, source, cloud)})), profile_msg},
      {text(store_of(Array{with_source(2, source, local)})), profile_msg},
      {text(store_of(Array{with_source(1, cloud_source("raid-pad", 2), local)})), profile_msg},
      {text(store_of(Array{with_source(1, source, local)})), ok},
      {text(store_of(Array{entry(plain)}, 1)), profile_msg},
      {text(store_of(Array{entry(plain)}, "none")), profile_msg},
      {text(store_of(Array{entry(plain)}, no_profile_revision)), profile_msg},
      {text(store_of(Array{entry(plain)}, active_of(plain, 0))), profile_msg},
      {text(store_of(Array{entry(plain)}, active_of(plain, 1, 0))), profile_msg},
      {text(store_of(Array{entry(plain)}, active_of(plain, 1.5))), profile_msg},
      {text(store_of(Array{entry(plain)}, active_of(bad_profile, 1))), profile_msg},
      {text(store_of(Array{}, active_of(button_profile("unsaved-pad"), 3))), ok},
      {R"({"version":1,"profiles":[]})", ok},
      {R"({"version":1,"profiles":[],"active":null,"agent":{"x":[1,2,{"y":null}]}})", ok},
      {R"({"version":1,"version":1,"profiles":[]})", "Duplicate JSON field."},
      {R"({"version":1,"profiles":[],"x":{"a":1,"a":1}})", "Duplicate JSON field."},
      {R"({"version":1,"profiles":[],"x":[NaN]})", "Non-finite JSON value."},
      // More than one fault: the order of the checks decides which one is reported.
      {R"({"profiles":[1],"version":2})", store_msg},
      {text(store_of(too_many_first_bad)), store_msg},
      {R"({"version":1,"profiles":[1],"x":[NaN]})", "Non-finite JSON value."},
      {R"({"version":1,"profiles":[1],"x":{"a":1,"a":1}})", "Duplicate JSON field."},
      {R"({"profiles":[1],"profiles":[],"version":1})", "Duplicate JSON field."},
      {text(store_of(Array{entry(plain), entry(button_profile("plain-pad", "Other"), 2), entry(bad_profile)})),
       kDuplicateSavedProfile},
      {text(store_of(Array{entry(bad_profile), entry(plain), entry(plain)})), profile_msg},
      {text(store_of(Array{entry(plain), entry(plain)}, active_of(bad_profile, 1))), kDuplicateSavedProfile},
      {R"({"version":1,"profiles":{"x":[1]}})", store_msg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 200));
    write_raw(c.bytes);
    ProfileStore store = make();
    if (c.message.empty()) {
      EXPECT_NO_THROW(store.summary());
      EXPECT_EQ(store.summary(*store.read_shared()), store.summary());
      continue;
    }
    EXPECT_EQ(profile_failure([&] { store.read(); }), c.message);
    EXPECT_EQ(profile_failure([&] { store.read_shared(); }), c.message);
    EXPECT_EQ(profile_failure([&] { store.summary(); }), c.message);
    EXPECT_EQ(profile_failure([&] { store.select("plain-pad", 1, 0); }), c.message);
    EXPECT_EQ(profile_failure([&] { store.adopt(cloud, source, 0); }), c.message);
    EXPECT_EQ(profile_failure([&] { store.transaction([](Value&) {}); }), c.message);
    EXPECT_EQ(slurp(file()), c.bytes) << "an invalid store is never repaired";
    EXPECT_FALSE(std::filesystem::exists(lock()));
  }
}

TEST_F(StoreTest, BrokenJsonIsAValueErrorNotAProfileError) {
  for (std::string bytes : {"", "{", R"({"version":1,"profiles":[]} x)", "{\"version\":1,\"profiles\":[],\"x\":\"\x01\"}",
                             R"({"version":2,"profiles":[1],"x":)"}) {
    SCOPED_TRACE(bytes);
    write_raw(bytes);
    ProfileStore store = make();
    for (const auto& call : std::initializer_list<std::function<void()>>{[&] { store.select("plain-pad", 1, 0); },
                                                                        [&] { store.read_shared(); }}) {
      try {
        call();
        ADD_FAILURE() << "accepted";
      } catch (const ProfileError& e) {
        ADD_FAILURE() << "syntax reported as a profile failure: " << e.what();
      } catch (const ValueError&) {
      }
    }
    EXPECT_EQ(slurp(file()), bytes);
    EXPECT_FALSE(std::filesystem::exists(lock()));
  }
}

TEST_F(StoreTest, StoreFileIsReadUpToEightMebibytes) {
  const std::string base = R"({"version":1,"profiles":[]})";
  // Trailing spaces are insignificant in JSON, so the file stays a valid store while its size is
  // set to the byte. One space more, below, is refused for its size alone.
  std::string at_limit = base + std::string(kStoreByteLimit - base.size(), ' ');
  write_raw(at_limit);
  ProfileStore store = make();
  EXPECT_NO_THROW(store.read());
  write_raw(at_limit + " ");
  EXPECT_EQ(profile_failure([&] { store.read(); }), "File exceeds its size limit.");
}

TEST_F(StoreTest, TransactionWritesAtMostEightMebibytes) {
  ProfileStore store = make();
  // Saves the built-ins and an active record first, so the size measured below is that of the
  // store which the transactions will later write.
  store.select("plain-pad", 1, 0);
  const std::string before = slurp(file());
  Value probe = store.read();
  // With an empty string in place, the measured base already includes the key, quotes and
  // separators. Each z then adds exactly one byte.
  probe.as_object().set("agentBlob", "");
  const std::size_t base = json::sorted_ascii(probe).size();
  // The returned function holds its own copy of n, since it is run later, inside the transaction,
  // when the parameter is gone.
  auto fill = [&](std::size_t n) {
    return [n](Value& s) { s.as_object().set("agentBlob", std::string(n, 'z')); };
  };

  // base + (limit - base + 1) is one byte over the limit. The size is checked before store.json is
  // replaced, so the old bytes are still there.
  EXPECT_EQ(profile_failure([&] { store.transaction(fill(kStoreByteLimit - base + 1)); }), kStoreTooLarge);
  EXPECT_EQ(slurp(file()), before);
  EXPECT_FALSE(std::filesystem::exists(lock()));

  // base + (limit - base) is exactly the limit, which is allowed. Reading and writing share this
  // limit, so the store cannot write a file that it would then refuse to read.
  store.transaction(fill(kStoreByteLimit - base));
  EXPECT_EQ(std::filesystem::file_size(file()), kStoreByteLimit);
  EXPECT_NO_THROW(store.read()) << "what the store writes it can read again";
}

TEST_F(StoreTest, TransactionFailuresLeaveTheFileAndRemoveTheLock) {
  ProfileStore store = make();
  store.select("plain-pad", 1, 0);
  const std::string before = slurp(file());
  // The bodies change the store's value in memory, and each fails at a different step: in the body
  // itself, in the check of the changed store, or in encoding it. 1e308 * 10 overflows to
  // infinity, for which JSON has no form. Whichever step fails, store.json must not have been
  // replaced and the lock must be released.
  struct Case {
    const char* what;
    std::function<void(Value&)> body;
  } cases[] = {
      {"the body fails", [](Value&) { throw std::runtime_error("body failed"); }},
      {"the body leaves a duplicate entry",
       [](Value& s) {
         s.as_object().find("profiles")->as_array().push_back(s.find("profiles")->as_array()[0]);
       }},
      {"the body breaks the active record", [](Value& s) { s.as_object().set("active", 3); }},
      {"the body drops the version", [](Value& s) { s.as_object().erase("version"); }},
      {"an unknown value cannot be written", [](Value& s) { s.as_object().set("agentReal", 1e308 * 10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Any exception will do, because the steps fail with different types; what counts is the state
    // left behind, checked next.
    EXPECT_ANY_THROW(store.transaction(c.body));
    EXPECT_EQ(slurp(file()), before);
    EXPECT_FALSE(std::filesystem::exists(lock()));
  }
  // A value read from the file that cannot be written back stops writes instead of changing it.
  const std::string overflowing = R"({"version":1,"profiles":[],"agentValue":1e999})";
  write_raw(overflowing);
  // A number too large for a double does not make the store invalid, so reading still works. The
  // same content stops the select below, when the whole store has to be encoded again.
  EXPECT_NO_THROW(store.summary());
  EXPECT_THROW(store.select("plain-pad", 1, 0), ValueError);
  EXPECT_EQ(slurp(file()), overflowing);
  EXPECT_FALSE(std::filesystem::exists(lock()));
}

TEST_F(StoreTest, UnknownKeysSurviveEveryWrite) {
  const std::string raw =
      R"({"version":1,"agentSettings":{"theme":"d\u00e9j\u00e0 vu","list":[1,2.5,-0.0,null,true],)"
      R"("huge":123456789012345678901234567890,"nested":{"deep":{"deeper":[]}}},)"
      R"("agentConnection":{"code":"XYZ","checkedAt":"later"},)"
      R"("consolePortSync":{"whatever":true},)"
      R"("profiles":[{"revision":2,"agentNote":"keep me","profile":)" +
      json::compact_utf8(plain) + "}]}";
  write_raw(raw);
  // Kept as a parsed value, because the store may write the same text differently, for instance
  // with other escapes or member order.
  const Value original = json::load_json(raw);
  ProfileStore store = make();
  // Select, adopt and an empty transaction each rewrite the whole file. The adopt expects 1, the
  // activation the select has just made.
  store.select("plain-pad", 2, 0);
  store.adopt(button_profile("raid-pad"), cloud_source("raid-pad"), 1);
  store.transaction([](Value&) {});
  const Value saved = on_disk();
  for (const char* key : {"agentSettings", "agentConnection", "consolePortSync"}) {
    ASSERT_NE(saved.find(key), nullptr) << key;
    EXPECT_EQ(*saved.find(key), *original.find(key)) << key;
  }
  // Searched as text because the number has 30 digits, more than a 64-bit integer or a double can
  // hold. A comparison of parsed values might not show that digits were lost.
  EXPECT_NE(slurp(file()).find("123456789012345678901234567890"), std::string::npos);
  EXPECT_EQ(*saved.find("profiles")->as_array()[0].find("agentNote"), Value("keep me"));
  // revision, agentNote and profile: the foreign member is kept and the store adds none of its
  // own.
  EXPECT_EQ(saved.find("profiles")->as_array()[0].as_object().size(), 3u);
}

TEST_F(StoreTest, AgentConnectionIsReportedWhileAtMostTenMinutesOld) {
  // checkedAt is in milliseconds while the clock gives seconds.
  const double ms = now * 1000;
  // The age must lie from 0 to 600 seconds, both ends included: 600,000 ms ago is reported and
  // 601,000 is not, nor is a time one second ahead of the clock. The code has to be text of
  // exactly twelve characters, digits or lower-case letters, and checkedAt a number, whole or
  // real; true does not count as one.
  struct Case {
    Value connection;
    std::optional<double> age;
  } cases[] = {
      {Object{{"code", "0123456789ab"}, {"checkedAt", ms - 600'000}}, 600.0},
      {Object{{"code", "0123456789ab"}, {"checkedAt", ms - 601'000}}, std::nullopt},
      {Object{{"code", "0123456789ab"}, {"checkedAt", ms + 1'000}}, std::nullopt},
      {Object{{"code", "0123456789ab"}, {"checkedAt", ms}}, 0.0},
      {Object{{"code", "0123456789ab"}, {"checkedAt", ms - 12'500.0}}, 12.5},
      {Object{{"code", "0123456789ab"}, {"checkedAt", static_cast<std::int64_t>(ms) - 30'000}}, 30.0},
      {Object{{"code", "0123456789AB"}, {"checkedAt", ms}}, std::nullopt},
      {Object{{"code", "0123456789a"}, {"checkedAt", ms}}, std::nullopt},
      {Object{{"code", "0123456789abc"}, {"checkedAt", ms}}, std::nullopt},
      {Object{{"code", 123456789012}, {"checkedAt", ms}}, std::nullopt},
      {Object{{"code", "0123456789ab"}, {"checkedAt", "now"}}, std::nullopt},
      {Object{{"code", "0123456789ab"}, {"checkedAt", true}}, std::nullopt},
      {Object{{"code", "0123456789ab"}}, std::nullopt},
      {Array{"0123456789ab", ms}, std::nullopt},
  };
  ProfileStore store = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(json::compact_utf8(c.connection));
    Value s = store_of(Array{});
    s.as_object().set("agentConnection", c.connection);
    write_store(s);
    Value catalog = store.summary();
    const Value* reported = catalog.find("agentConnection");
    // A connection that is too old or malformed is left out of the catalogue, not reported as
    // null, and it does not make the store invalid.
    if (!c.age) {
      EXPECT_EQ(reported, nullptr);
      continue;
    }
    ASSERT_NE(reported, nullptr);
    // Only the code and a computed age are passed on; the stored checkedAt is not.
    EXPECT_EQ(reported->as_object().size(), 2u);
    EXPECT_EQ(*reported->find("code"), Value("0123456789ab"));
    // The age is a real number even when it is whole, so its type does not depend on when the
    // catalogue is read.
    ASSERT_TRUE(reported->find("ageSeconds")->is_real());
    EXPECT_DOUBLE_EQ(reported->find("ageSeconds")->as_real(), *c.age);
  }
}

TEST_F(StoreTest, ConsolePortRecordIsFilteredForTheCatalogue) {
  const Value base = Object{{"sourcePath", "/games/WTF/CorvaneBridge.lua"},
                            {"exportedAt", 1'699'999'000},
                            {"character", Object{{"name", "Thrall"}, {"guid", "Player-1-0001"}}},
                            {"profileId", "consoleport-thrall"},
                            {"modifiers", Object{{"shift", "lt"}, {"ctrl", "rt"}, {"alt", "none"}}},
                            {"buttonCount", 17},
                            {"consolePortVersion", "2.9.51"},
                            {"actionPage", 1}};
  // What a complete record shows in the catalogue. The name is lifted out of character, following
  // is computed, and sourcePath and the character's guid are held back.
  const std::set<std::string> all = {"profileId",   "characterName", "exportedAt",         "following",
                                     "buttonCount", "actionPage",    "consolePortVersion", "modifiers"};
  auto without = [&](std::string key) {
    std::set<std::string> s = all;
    s.erase(key);
    return s;
  };
  // Captured by value, since the returned edit is stored in the table and runs long after these
  // parameters are gone.
  auto change = [](std::string key, Value v) { return [key, v](Object& r) { r.set(key, v); }; };
  auto rename = [](std::string name) {
    return [name](Object& r) { r.find("character")->as_object().set("name", name); };
  };
  // Stands for the escape \ud800 in the file: the reader keeps it, no JSON writer can write it.
  const std::string lone = "@lone@";
  // Forty two-byte characters make 80 bytes, and the forty-first brings it to 82. The version text
  // is limited by bytes, so 41 characters are refused although that is far below 80 characters.
  std::string e40, e41;
  for (int i = 0; i < 40; ++i) e40 += "\xc3\xa9";
  e41 = e40 + "\xc3\xa9";
  // A bad optional member (buttonCount, actionPage, consolePortVersion, modifiers) is dropped by
  // itself and the rest is still reported. A bad profile id, character name or export time removes
  // the whole record, since it would say nothing useful without them.
  struct Case {
    const char* what;
    std::function<void(Object&)> edit;
    std::optional<std::set<std::string>> keys;  // nullopt: not reported
  } cases[] = {
      {"complete", [](Object&) {}, all},
      {"buttonCount 18", change("buttonCount", 18), without("buttonCount")},
      {"buttonCount 0", change("buttonCount", 0), without("buttonCount")},
      {"buttonCount real", change("buttonCount", 17.0), without("buttonCount")},
      {"actionPage 0", change("actionPage", 0), all},
      {"actionPage 101", change("actionPage", 101), without("actionPage")},
      {"empty version", change("consolePortVersion", ""), all},
      {"version of 80 bytes", change("consolePortVersion", e40), all},
      {"version of 82 bytes", change("consolePortVersion", e41), without("consolePortVersion")},
      {"version not text", change("consolePortVersion", 2), without("consolePortVersion")},
      {"unknown modifier output", change("modifiers", Object{{"shift", "hyper"}}), without("modifiers")},
      {"unknown modifier key", change("modifiers", Object{{"meta", "a"}}), without("modifiers")},
      {"partial modifiers", change("modifiers", Object{{"alt", "guide"}}), all},
      {"optional members missing",
       [](Object& r) {
         for (const char* k : {"buttonCount", "actionPage", "consolePortVersion", "modifiers"}) r.erase(k);
       },
       std::set<std::string>{"profileId", "characterName", "exportedAt", "following"}},
      {"real export time", change("exportedAt", 1'699'999'000.5), all},
      {"version holding a lone surrogate", change("consolePortVersion", "2.9 " + lone),
       without("consolePortVersion")},
      {"name holding a lone surrogate", rename("Thrall " + lone), std::nullopt},
      {"name with a tab", rename("Thr\tall"), std::nullopt},
      {"name with DEL",
       rename("Thr\x7f"
              "all"),
       std::nullopt},
      {"empty name", rename(""), std::nullopt},
      {"name of 81 characters", rename(std::string(81, 'n')), std::nullopt},
      {"no character", [](Object& r) { r.erase("character"); }, std::nullopt},
      {"bad profile id", change("profileId", "ConsolePort"), std::nullopt},
      {"export time 0", change("exportedAt", 0), std::nullopt},
      {"export time beyond the ceiling", change("exportedAt", 9007199254740992.0 * 2), std::nullopt},
      {"export time not a number", change("exportedAt", true), std::nullopt},
  };
  ProfileStore store = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value record = base;
    c.edit(record.as_object());
    Value s = store_of(Array{});
    s.as_object().set("consolePortSync", record);
    std::string bytes = json::compact_utf8(s);
    // The marker is swapped for the escape only after encoding, because a lone surrogate has no
    // UTF-8 form for the encoder to write. The replacement does not contain the marker, so the
    // search ends.
    for (auto at = bytes.find(lone); at != std::string::npos; at = bytes.find(lone))
      bytes.replace(at, lone.size(), "\\ud800");
    write_raw(bytes);
    const Value catalog = store.summary();
    // A surrogate let through from the file would fail here, when the catalogue is encoded for
    // sending.
    EXPECT_NO_THROW(json::compact_utf8(catalog)) << "the catalogue can be sent to the phone";
    const Value* reported = catalog.find("consolePortSync");
    if (!c.keys) {
      EXPECT_EQ(reported, nullptr);
      continue;
    }
    ASSERT_NE(reported, nullptr);
    std::set<std::string> keys;
    // Members that are reported must be unchanged from the record. following is left out of the
    // comparison because the file does not hold it; the set of names is compared as a whole
    // afterwards.
    for (const auto& [k, v] : reported->as_object()) {
      keys.insert(k);
      if (k == "characterName") {
        EXPECT_EQ(v, *record.find("character")->find("name"));
      } else if (k != "following") {
        EXPECT_EQ(v, *record.find(k)) << k;
      }
    }
    EXPECT_EQ(keys, *c.keys);
    EXPECT_EQ(*reported->find("following"), Value(false));
  }

  // following turns true because the active profile has the record's profileId. The saved entries
  // are empty here, so only the active record can be what is compared.
  Value following = store_of(Array{}, active_of(button_profile("consoleport-thrall"), 2));
  following.as_object().set("consolePortSync", base);
  write_store(following);
  EXPECT_EQ(*store.summary().find("consolePortSync")->find("following"), Value(true));
}

TEST_F(StoreTest, LockIsWaitedForUpToThreeSecondsAndNeverBroken) {
  struct Case {
    const char* what;
    std::optional<double> freed_after;  // elapsed seconds after which the other writer finishes
  } cases[] = {{"freed after one second", 1.0}, {"freed just in time", 2.99}, {"never freed", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A bare directory without an owner file, so the store cannot tell whose it is and has to wait
    // for it.
    std::filesystem::create_directories(lock());
    const double start = elapsed;
    sleeps.clear();
    // elapsed already includes the sleep that has just ended, so the lock goes away at the first
    // retry at or after the given time. remove works here because the directory is empty.
    on_sleep = [&] {
      if (c.freed_after && elapsed - start >= *c.freed_after) std::filesystem::remove(lock());
    };
    ProfileStore store = make();
    // Reading needs no lock, so it succeeds while another writer holds it. The revision is taken
    // afresh because the earlier cases have already activated a profile.
    const Value before = store.read();
    if (c.freed_after) {
      Activation result = store.select("plain-pad", 1, ProfileStore::activation_revision(before));
      EXPECT_EQ(*result.active.find("revision"), Value(ProfileStore::activation_revision(before) + 1));
      EXPECT_FALSE(std::filesystem::exists(lock()));
    } else {
      const bool existed = std::filesystem::exists(file());
      const std::string bytes = existed ? slurp(file()) : "";
      EXPECT_EQ(
          profile_failure([&] { store.select("plain-pad", 1, ProfileStore::activation_revision(before)); }),
          kProfilesBusy);
      EXPECT_TRUE(std::filesystem::is_directory(lock())) << "the other writer's lock stays";
      // The wait is given up at the first retry that finds the full time used, so it may run over
      // by less than about one retry interval. The small tolerance covers rounding from adding up
      // many sleeps.
      EXPECT_GE(elapsed - start, kLockWaitSeconds);
      EXPECT_LT(elapsed - start, kLockWaitSeconds + kLockRetrySeconds + 1e-9);
      EXPECT_EQ(std::filesystem::exists(file()) ? slurp(file()) : "", bytes);
      // Nobody else removes this lock: the store rightly left it, and it would block what follows.
      std::filesystem::remove(lock());
    }
    for (double s : sleeps) EXPECT_EQ(s, kLockRetrySeconds);
  }
  // The first attempt comes before any wait, so a free lock costs no sleep at all.
  sleeps.clear();
  // The old hook refers to locals of a loop that has ended, so it must be cleared before another
  // sleep could run it.
  on_sleep = nullptr;
  make().transaction([](Value&) {});
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(StoreTest, OnlyOwnLocksOfEndedProcessesAreRemovedAtStartAndAfterTheWait) {
  // The mark of this test process. Altering one field of it at a time makes owners that look
  // ended, rebooted or remote.
  const write_lock::ProcessMark self = write_lock::current_process();
  auto owner = [&](Value pid, std::string started, std::string boot, std::string host) {
    return json::compact_ascii(Object{{"pid", std::move(pid)},
                                      {"started", std::move(started)},
                                      {"boot", std::move(boot)},
                                      {"host", std::move(host)},
                                      {"id", "0123456789abcdef"}});
  };
  struct Case {
    const char* what;
    // A lock may be removed only if its owner file is readable, names this machine and describes a
    // process that cannot be running: another boot, or the same process id with another start
    // time. An owner on another machine cannot be judged from here, so its lock stays even though
    // boot and start time both differ. A bare directory or a malformed owner file stays as well.
    std::optional<std::string> owner_file;  // nullopt: a bare directory, as the local agent makes
    bool removed;
  };
  const Case cases[] = {
      {"the local agent's lock", std::nullopt, false},
      {"ours, from this running process", owner(self.pid, self.started, self.boot, self.host), false},
      {"ours, the process id reused since", owner(self.pid, self.started + "1", self.boot, self.host), true},
      {"ours, from an earlier boot", owner(self.pid, self.started, self.boot + "-old", self.host), true},
      {"ours, from another machine", owner(self.pid, self.started + "1", self.boot + "-old", "elsewhere"), false},
      {"an owner file not of ours", std::string("{\"pid\": \"x\"}"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each owner is tried twice: once with a store built while the lock is there, once with a
    // store that was already running when it appeared.
    for (bool at_start : {true, false}) {
      std::optional<ProfileStore> running;
      // Must be built before the lock is created, or its own start would already have removed it.
      if (!at_start) running.emplace(make());  // meets the lock only in its wait
      std::filesystem::create_directories(lock());
      if (c.owner_file) spill(lock() / "receiver-owner.json", *c.owner_file);
      ProfileStore store = at_start ? make() : std::move(*running);
      // Only the combination of a new store and an ended owner has removed it by now; a running
      // store has not looked at the lock yet.
      EXPECT_EQ(std::filesystem::exists(lock()), !at_start || !c.removed);
      const double start = elapsed;
      if (c.removed) {
        EXPECT_NO_THROW(store.transaction([](Value&) {}));
        EXPECT_FALSE(std::filesystem::exists(lock()));
      } else {
        // A lock that may not be removed blocks the new and the running store alike, and both give
        // up as busy without touching the owner file.
        EXPECT_EQ(profile_failure([&] { store.transaction([](Value&) {}); }), kProfilesBusy);
        EXPECT_TRUE(std::filesystem::is_directory(lock()));
        if (c.owner_file) {
          EXPECT_EQ(slurp(lock() / "receiver-owner.json"), *c.owner_file);
        }
        // The directory may contain an owner file, so a plain remove would fail on it.
        std::filesystem::remove_all(lock());
      }
      // Removed at start, nothing is waited for; removed by a running store, after the full wait.
      EXPECT_EQ(elapsed - start >= kLockWaitSeconds, !(at_start && c.removed));
    }
  }
  // Beside the lock, what ended processes left on the way in or out goes at start: one whose owner
  // file names an ended process, and one without a complete owner file once it is a minute old.
  const std::filesystem::path ended_aside = dir / ".write.lock-00000000000000aa",
                              fresh_aside = dir / ".write.lock-00000000000000bb",
                              old_aside = dir / ".write.lock-00000000000000cc";
  for (const auto& aside : {ended_aside, fresh_aside, old_aside}) std::filesystem::create_directories(aside);
  spill(ended_aside / "receiver-owner.json", owner(self.pid, self.started + "1", self.boot, self.host));
  // Set after the directory exists, because creating it stamps it with the present time. Two
  // minutes is clearly past the one-minute age, while fresh_aside keeps its new time.
  std::filesystem::last_write_time(old_aside, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
  // The store is dropped at once; building it is what does the cleaning.
  make();
  EXPECT_FALSE(std::filesystem::exists(ended_aside));
  EXPECT_TRUE(std::filesystem::exists(fresh_aside));  // perhaps a writer on its way in
  EXPECT_FALSE(std::filesystem::exists(old_aside));
  // Removed by hand so that the listing at the end shows only what the store itself leaves behind.
  std::filesystem::remove_all(fresh_aside);
  // While the lock is ours, it names this process, and nothing is left beside it afterwards.
  make().transaction([&](Value&) {
    // Read inside the body, the only time the lock is held. The owner file must already be
    // complete here, or another process could not judge the lock if this one died now.
    const Value mark = json::parse_json(slurp(lock() / "receiver-owner.json"));
    EXPECT_EQ(*mark.find("pid"), Value(self.pid));
    EXPECT_EQ(*mark.find("started"), Value(self.started));
  });
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // No lock, no directory beside it and no temporary file from writing the store.
  EXPECT_EQ(names, std::vector<std::string>{"store.json"});
}

TEST_F(StoreTest, WhatAnotherWriterSavesWhileTheLockIsWaitedForIsReadAndKept) {
  struct Case {
    const char* what;
    bool activates;  // the other writer also activates a profile
  } cases[] = {{"the other writer adds a key of its own", false},
               {"the other writer activates a profile", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from an empty store, so the select below makes activation revision 1 and
    // seen is 1 both times.
    std::filesystem::remove_all(dir);
    ProfileStore store = make();
    store.select("consoleport-standard", 1, 0);
    // What the phone saw before the other writer took the lock.
    const std::int64_t seen = ProfileStore::activation_revision(store.read());
    Value theirs = on_disk();
    theirs.as_object().set("agentCounter", 41);
    // The other writer's activation is 2 in this case, which makes the caller's 1 stale by the
    // time the lock is free.
    if (c.activates) theirs.as_object().set("active", active_of(plain, seen + 1));
    std::filesystem::create_directory(lock());
    // Plays the other writer during the first sleep: it saves, then releases the lock, in the
    // order a real writer has to keep. The check at the top turns later calls into no-ops, so its
    // content cannot be written over a newer store.
    on_sleep = [&] {
      if (!std::filesystem::exists(lock())) return;
      write_store(theirs);
      std::filesystem::remove(lock());
    };
    if (c.activates) {
      // This only fails because the store reads the file after it has the lock. A value read
      // before the wait would still show revision 1, and the select would overwrite the other
      // activation.
      EXPECT_EQ(profile_failure([&] { store.select("consoleport-standard", 1, seen); }), kProfilesChanged);
      EXPECT_EQ(on_disk(), theirs);
    } else {
      // Here the other writer left the activation at 1, so the select goes through and makes 2, on
      // top of the new content.
      EXPECT_EQ(*store.select("consoleport-standard", 1, seen).active.find("revision"), Value(seen + 1));
      const Value saved = on_disk();
      ASSERT_NE(saved.find("agentCounter"), nullptr) << "the other writer's update was lost";
      EXPECT_EQ(*saved.find("agentCounter"), Value(41));
    }
    EXPECT_FALSE(std::filesystem::exists(lock()));
    on_sleep = nullptr;
  }
}

TEST_F(StoreTest, WriteStatusNeedsNoLockAndCreatesTheDirectory) {
  ProfileStore store = make();
  const Value status =
      Object{{"connected", false}, {"ready", false}, {"revision", 0}, {"name", "Ren\xc3\xa9"}};
  store.write_status(status);
  EXPECT_EQ(json::load_json(slurp(dir / "receiver-status.json")), status);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "receiver-status.json"), 0600u);
  // The status has its own file, so a lock on the store must neither delay it nor be removed by
  // it.
  std::filesystem::create_directory(lock());
  store.write_status(Object{{"connected", true}});
  // The new status replaces the old one as a whole; ready, revision and name are gone.
  EXPECT_EQ(json::load_json(slurp(dir / "receiver-status.json")), Value(Object{{"connected", true}}));
  EXPECT_TRUE(std::filesystem::is_directory(lock()));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(StoreTest, BuiltInFileMustHoldDistinctValidProfiles) {
  Value bad = plain;
  bad.as_object().set("theme", "dark");
  // Not a list, null, a list with one invalid profile and a list that repeats an id. One bad
  // profile refuses the whole list, good ones included.
  struct Case {
    std::string bytes;
  } cases[] = {
      {"{}"}, {"null"}, {json::compact_utf8(Array{plain, bad})}, {json::compact_utf8(Array{plain, plain})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 100));
    spill(builtins, c.bytes);
    // The list is checked when the store is built, so the failure comes from make() and not from
    // the first read.
    EXPECT_EQ(profile_failure([&] { make(); }), kInvalidProfileText);
  }
  std::filesystem::remove(builtins);
  // A missing list is a failure of the file system, not of a profile, and keeps that type. An
  // empty list, below, is allowed and simply offers nothing.
  EXPECT_THROW(make(), std::system_error);
  spill(builtins, "[]");
  EXPECT_EQ(make().read(), store_of(Array{}));
}

TEST(BuiltInProfilesPath, BesideTheExecutableUnlessOverridden) {
  // On Linux this link leads to the running executable, whatever the working directory or the way
  // it was started.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(builtin_profiles_path(), exe.parent_path() / "BuiltInProfiles.json");
  set_builtin_profiles_path("/elsewhere/BuiltInProfiles.json");
  EXPECT_EQ(builtin_profiles_path(), std::filesystem::path("/elsewhere/BuiltInProfiles.json"));
  // The override holds for the whole process. Left in place, it would send any later use of the
  // default path to a directory that does not exist.
  set_builtin_profiles_path(std::nullopt);
  EXPECT_EQ(builtin_profiles_path(), exe.parent_path() / "BuiltInProfiles.json");
}

// The packaged built-ins, as the build copies them beside the executable.
class PackagedBuiltIns : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use list as an
  // array. The null check comes before the path is built, since a path cannot be made from a null
  // pointer.
  void SetUp() override {
    const char* bin = std::getenv("CORVANE_BIN");
    ASSERT_NE(bin, nullptr) << "run through ctest";
    path = std::filesystem::path(bin) / "BuiltInProfiles.json";
    ASSERT_TRUE(std::filesystem::exists(path));
    list = json::load_json(slurp(path));
    ASSERT_TRUE(list.is_array());
  }
  std::filesystem::path path;
  Value list;
};

TEST_F(PackagedBuiltIns, EveryProfileIsValidAndTheStoreLoadsThem) {
  std::set<std::string> ids;
  for (const auto& profile : list.as_array()) {
    EXPECT_NO_THROW(validate_profile(profile)) << json::compact_utf8(*profile.find("id"));
    // insert reports false in second when the id was already there, so this also finds repeated
    // ids.
    EXPECT_TRUE(ids.insert(profile.find("id")->as_string()).second);
  }
  EXPECT_TRUE(ids.count("consoleport-standard"));
  store_test::TempDir tmp;
  // The store writes to a temporary directory and takes the packaged file only as its list of
  // built-ins.
  ProfileStore store(tmp.path(), path);
  EXPECT_EQ(store.builtins().size(), list.as_array().size());
  // The self-test's path: select the ConsolePort base at revision 1 on an empty store.
  EXPECT_EQ(*store.select("consoleport-standard", 1, 0).active.find("revision"), Value(1));
}

TEST_F(PackagedBuiltIns, FullPadsWithDistinctNonOverlappingControls) {
  std::set<std::string> full;
  for (std::string_view b : kButtons) full.insert(std::string(b));
  for (std::string_view t : kTriggers) full.insert(std::string(t));
  for (std::string_view a : kAxes) full.insert(std::string(a));
  int plain_pads = 0;
  for (const auto& profile : list.as_array()) {
    const std::string id = profile.find("id")->as_string();
    SCOPED_TRACE(id);
    const bool consoleport = profile.find("theme") != nullptr;
    if (id == "consoleport-standard") {
      EXPECT_EQ(*profile.find("theme"), Value("consoleport"));
    }
    if (!consoleport) ++plain_pads;
    std::set<std::string> outputs;
    for (const auto& m : profile.find("mappings")->as_array()) {
      for (const auto& o : m.find("outputs")->as_array()) outputs.insert(o.as_string());
    }
    EXPECT_EQ(outputs, full) << "every Xbox 360 control is on the pad";
    const Array& controls = profile.find("controls")->as_array();
    for (std::size_t i = 0; i < controls.size(); ++i) {
      const Value& c = controls[i];
      EXPECT_NE(c.find("color"), nullptr) << c.find("id")->as_string();
      if (consoleport) {
        EXPECT_NE(c.find("badge"), nullptr) << c.find("id")->as_string();
      }
      auto box = [](const Value& control, const char* k) {
        return control.find("frame")->find(k)->as_double();
      };
      for (std::size_t j = 0; j < i; ++j) {
        const Value& d = controls[j];
        const bool apart =
            box(c, "x") + box(c, "width") <= box(d, "x") || box(d, "x") + box(d, "width") <= box(c, "x") ||
            box(c, "y") + box(c, "height") <= box(d, "y") || box(d, "y") + box(d, "height") <= box(c, "y");
        EXPECT_TRUE(apart) << c.find("id")->as_string() << " overlaps " << d.find("id")->as_string();
      }
    }
  }
  EXPECT_GE(plain_pads, 1);
}

TEST_F(PackagedBuiltIns, LaidOutLikeAnXbox360PadOnALandscapePhone) {
  // The controller area of a phone held sideways is about twice as wide as it is high.
  constexpr double kAspect = 2.0;
  for (const auto& profile : list.as_array()) {
    SCOPED_TRACE(profile.find("id")->as_string());
    const Array& controls = profile.find("controls")->as_array();
    const Array& mappings = profile.find("mappings")->as_array();
    // The control that produces each output (a stick by its x axis).
    std::map<std::string, const Value*> by_output;
    for (const auto& m : mappings) {
      for (const auto& c : controls) {
        if (*c.find("id") == *m.find("controlId"))
          by_output[m.find("outputs")->as_array()[0].as_string()] = &c;
      }
    }
    // The centre of the control along one axis, so that controls of different sizes can be
    // ordered. With x 0.1 and width 0.2 the centre is 0.2; any key other than x uses the height.
    auto at = [&](const std::string& output, const char* key) {
      const Value* c = by_output.at(output);
      const Value& f = *c->find("frame");
      const double origin = f.find(key)->as_double();
      return origin + f.find(*key == 'x' ? "width" : "height")->as_double() / 2;
    };
    // The layout is fixed by order and not by coordinates, so controls can be moved or resized as
    // long as the arrangement stays. The four face buttons form a diamond, for example: y above x
    // and b, those above a, with x to the left and b to the right.
    struct Order {
      const char* first;
      const char* second;
      const char* axis;  // "x": first is left of second; "y": first is above second
    } orders[] = {
        {"y", "x", "y"},       {"y", "b", "y"},        {"x", "a", "y"},        {"b", "a", "y"},
        {"x", "y", "x"},       {"y", "b", "x"},        {"x", "b", "x"},        {"up", "left", "y"},
        {"left", "down", "y"}, {"up", "right", "y"},   {"right", "down", "y"}, {"left", "up", "x"},
        {"up", "right", "x"},  {"left", "right", "x"}, {"lt", "lb", "y"},      {"rt", "rb", "y"},
        {"lt", "rt", "x"},     {"lb", "rb", "x"},      {"back", "guide", "x"}, {"guide", "start", "x"},
        {"lx", "rx", "x"},     {"lx", "up", "y"},      {"y", "rx", "y"},       {"lx", "ls", "y"},
        {"rx", "rs", "x"},     {"ls", "rs", "x"},      {"lx", "right", "x"},   {"left", "rx", "x"},
        {"rx", "x", "x"},
    };
    for (const auto& o : orders) {
      EXPECT_LT(at(o.first, o.axis), at(o.second, o.axis))
          << o.first << " before " << o.second << " in " << o.axis;
    }
    for (const char* left : {"lt", "lb", "lx", "ls", "up", "down", "left", "right"})
      EXPECT_LT(at(left, "x"), 0.5) << left;
    // The right stick is not in this list. It is only held between the left-hand controls and the
    // x button by the orders above, so it may sit near the middle.
    for (const char* right : {"rt", "rb", "a", "b", "x", "y", "rs"}) EXPECT_GT(at(right, "x"), 0.5) << right;
    for (const char* middle : {"back", "guide", "start"}) {
      EXPECT_GT(at(middle, "x"), 1.0 / 3) << middle;
      EXPECT_LT(at(middle, "x"), 2.0 / 3) << middle;
    }
    // Sticks and face buttons come out round, not squashed, on the phone.
    for (const char* round : {"lx", "rx", "a", "b", "x", "y"}) {
      const Value& f = *by_output.at(round)->find("frame");
      // Frames are fractions of the area, so a width has to be scaled by the area's shape before
      // it is compared with a height: width 0.15 and height 0.3 give 0.15 * 2 / 0.3 = 1, a circle.
      // The bounds 0.8 and 1.25 are reciprocals, so too wide and too high are treated alike.
      const double ratio = f.find("width")->as_double() * kAspect / f.find("height")->as_double();
      EXPECT_GT(ratio, 0.8) << round;
      EXPECT_LT(ratio, 1.25) << round;
    }
    // Face buttons in their usual colours: A green, B red, X blue, Y yellow.
    auto rgb = [&](const char* output) {
      const std::string& hex = by_output.at(output)->find("color")->as_string();
      return std::array<int, 3>{std::stoi(hex.substr(1, 2), nullptr, 16),
                                std::stoi(hex.substr(3, 2), nullptr, 16),
                                std::stoi(hex.substr(5, 2), nullptr, 16)};
    };
    const auto a = rgb("a"), b = rgb("b"), x = rgb("x"), y = rgb("y");
    EXPECT_TRUE(a[1] > a[0] && a[1] > a[2]) << "A is green";
    EXPECT_TRUE(b[0] > b[1] && b[0] > b[2]) << "B is red";
    EXPECT_TRUE(x[2] > x[0] && x[2] > x[1]) << "X is blue";
    // Yellow is red and green together, so both must stand clearly above blue; a largest channel
    // alone would not tell it from red or green.
    EXPECT_TRUE(y[0] > y[2] + 80 && y[1] > y[2] + 80) << "Y is yellow";
    if (profile.find("theme") != nullptr) {
      for (const char* face : {"a", "b", "x", "y"}) {
        std::string letter(face);
        // Raises the letter to upper case by its distance from a; the cast is needed because the
        // sum is an int.
        letter[0] = static_cast<char>(letter[0] - 'a' + 'A');
        EXPECT_EQ(*by_output.at(face)->find("badge"), Value(letter));
      }
    }
  }
}

}  // namespace
}  // namespace corvane

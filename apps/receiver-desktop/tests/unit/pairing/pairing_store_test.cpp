/*
 * Tests the store that keeps the receiver's pairing identity in pairing-identity.json, by placing
 * files in a scratch directory, opening a PairingStore on it and comparing both the value in
 * memory and the bytes on disk. Opening either loads a valid file and narrows its mode, or throws
 * and leaves the file alone. Changes made through update(), remember() and forget() are written
 * out, and several tests open a second store on the same directory to check that the result can be
 * loaded again.
 */
#include "receiver/pairing/pairing_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "receiver/base/errors.hpp"
#include "support/scratch_files.hpp"
#include "support/token_text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using testing::is_token_text;
using testing::mode_of;
using testing::names_in;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

const std::string kPhone = "0f8fad5b-d9cb-469f-a165-70867728950e";
// 64 lower-case hex digits, the form a saved token must have. It ends in 7, which the near-miss
// cases further down rely on.
const std::string kToken = std::string(32, 'a') + std::string(32, '7');

// Builds the text of a saved identity from raw JSON fragments, so a test can put a wrong type or a
// broken value in one place. An empty fragment means the valid default; to save a JSON null, pass
// the text "null".
std::string saved(const std::string& port = "8765", const std::string& phone = "", const std::string& tls = "") {
  std::string phone_text =
      phone.empty() ? R"({"id":")" + kPhone + R"(","token":")" + kToken + R"("})" : phone;
  std::string tls_text = tls.empty() ? R"({"cert":"C","key":"K"})" : tls;
  return R"({"v":1,"port":)" + port + R"(,"phone":)" + phone_text + R"(,"tls":)" + tls_text + "}";
}

// The same text in UTF-16 (little or big endian), without a byte-order mark.
std::string utf16(const std::string& ascii, bool little_endian) {
  std::string out;
  for (char c : ascii) {
    // An ASCII character becomes its own byte and a zero byte: "A" is 41 00 in little endian and
    // 00 41 in big endian.
    if (little_endian) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

// Lists the keys in the order the object holds them, for the tests where that order matters.
std::vector<std::string> keys_of(const json::Object& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object) keys.push_back(key);
  return keys;
}

TEST(PairingStore, FreshStoreHoldsTheDefaultsAndWritesNothing) {
  ScratchDir dir;
  PairingStore store(dir.path());
  EXPECT_EQ(keys_of(store.value()), (std::vector<std::string>{"v", "port", "phone", "tls"}));
  EXPECT_EQ(json::Value(store.value()), json::parse_json(R"({"v":1,"port":0,"phone":null,"tls":null})"));
  // Opening alone must not create the file; the defaults exist only in memory until the first
  // change.
  EXPECT_TRUE(names_in(dir.path()).empty());
  EXPECT_EQ(store.path(), dir / "pairing-identity.json");
}

TEST(PairingStore, OpeningRemovesTheTemporaryCopyAKilledSaveLeftAndNothingElse) {
  ScratchDir dir;
  write_bytes(dir / "pairing-identity.json", saved());
  write_bytes(dir / "private-0123456789abcdef.tmp", saved());  // killed between write and rename
  write_bytes(dir / "private-notes.tmp", "kept");
  // Differs from the removed name only in the case of its hex digits, so the match has to be exact
  // about case.
  write_bytes(dir / "private-0123456789ABCDEF.tmp", "kept");
  PairingStore store(dir.path());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"pairing-identity.json", "private-0123456789ABCDEF.tmp",
                                                             "private-notes.tmp"}));
  EXPECT_EQ(json::Value(store.value()), json::parse_json(saved()));
}

TEST(PairingStore, ValidFileLoadsAndIsMadeOwnerOnly) {
  // These sit at the edges of what is accepted: ports 0 and 65535, no phone, an extra key inside
  // the phone, and a tls object with nothing in it.
  const std::vector<std::string> files = {
      saved(),
      saved("0", "null"),
      saved("65535"),
      // Upper-case digits are a valid UUID text; only the token must be lower case.
      saved("1", R"({"id":")" + std::string("0F8FAD5B-D9CB-469F-A165-70867728950E") + R"(","token":")" + kToken +
                     R"(","since":3})"),
      saved("1", "null", R"({})"),
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    ScratchDir dir;
    write_bytes(dir / "pairing-identity.json", file);
    // Starts from a mode others can read, so the 0600 found afterwards must come from opening the
    // store.
    ASSERT_EQ(::chmod((dir / "pairing-identity.json").c_str(), 0644), 0);
    PairingStore store(dir.path());
    EXPECT_EQ(json::Value(store.value()), json::parse_json(file));
    EXPECT_EQ(mode_of(dir / "pairing-identity.json"), 0600u);
    // Only the mode changes; the contents stay exactly as they were.
    EXPECT_EQ(read_bytes(dir / "pairing-identity.json"), file);
  }
}

TEST(PairingStore, InvalidFileIsRefusedAndLeftByteForByte) {
  // Most entries break a single rule. A true or "1" does not pass for version 1, nor 8765.0 for a
  // port. The id without hyphens has 36 characters like a real UUID, so a length check alone would
  // let it through. The last entry gives the NUL a count, since a plain literal would add nothing.
  const std::vector<std::string> files = {
      saved("65536"),
      saved("-1"),
      saved("true"),
      saved("8765.0"),
      saved("\"8765\""),
      saved("8765", "null", "null"),                                                          // tls null
      saved("8765", "null", "[]"),
      R"({"v":1,"port":0,"phone":null})",                                                     // tls missing
      R"({"v":1,"phone":null,"tls":{}})",                                                     // port missing
      R"({"v":1,"port":0,"tls":{}})",                                                         // phone missing
      R"({"v":2,"port":0,"phone":null,"tls":{}})",
      R"({"v":true,"port":0,"phone":null,"tls":{}})",
      R"({"v":"1","port":0,"phone":null,"tls":{}})",
      saved("1", R"({"id":")" + kPhone + R"(","token":")" + std::string(64, 'A') + R"("})"),  // upper-case token
      saved("1", R"({"id":")" + kPhone + R"(","token":")" + kToken.substr(1) + R"("})"),      // 63 characters
      saved("1", R"({"id":")" + kPhone + R"(","token":")" + kToken + "0" + R"("})"),          // 65 characters
      saved("1", R"({"id":")" + kPhone + R"(","token":")" + kToken.substr(1) + "g" + R"("})"),
      saved("1", R"({"id":")" + kPhone + R"("})"),
      saved("1", R"({"token":")" + kToken + R"("})"),
      saved("1", R"({"id":"not-a-uuid","token":")" + kToken + R"("})"),
      saved("1", R"({"id":"0f8fad5bd9cb469fa16570867728950e0000","token":")" + kToken + R"("})"),
      saved("1", R"({"id":7,"token":")" + kToken + R"("})"),
      saved("1", R"("phone")"),
      saved("1", "[]"),
      "[]",
      "null",
      "",
      "{\"v\":1,",
      saved() + " trailing",
      "{\"v\":1,\"port\":0,\"phone\":null,\"tls\":{\"cert\":\"\xff\"}}",  // not UTF-8
      // Read as UTF-8, these hold NUL characters, which JSON has no place for.
      utf16(saved(), true),
      utf16(saved(), false),
      saved() + std::string(1, '\0'),
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    ScratchDir dir;
    write_bytes(dir / "pairing-identity.json", file);
    // Caught by hand rather than with EXPECT_THROW so that the message can be checked too. It is
    // the same for text that does not parse and for values that break a rule.
    try {
      PairingStore store(dir.path());
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Saved receiver identity is invalid; refusing to replace it");
    }
    EXPECT_EQ(read_bytes(dir / "pairing-identity.json"), file);
    // A refusal must not leave a temporary file or a backup beside the original either.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pairing-identity.json"});
  }
}

TEST(PairingStore, RefusalNeverQuotesTheFile) {
  ScratchDir dir;
  // A token that is almost right, in a file that does not parse: the message must not carry it.
  write_bytes(dir / "pairing-identity.json", saved() + "," + kToken);
  try {
    PairingStore store(dir.path());
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    // The file holds the token twice, once inside the object and once after it, and neither copy
    // may reach the message.
    EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos);
  }
}

TEST(PairingStore, SymbolicLinkIsRefusedEvenWhenDangling) {
  // The dangling case matters because an ordinary existence check follows the link and reports no
  // file, which could pass for a fresh store.
  for (bool dangling : {true, false}) {
    SCOPED_TRACE(dangling);
    ScratchDir dir;
    fs::path target = dir / "elsewhere.json";
    if (!dangling) write_bytes(target, saved());
    fs::create_symlink(target, dir / "pairing-identity.json");
    try {
      PairingStore store(dir.path());
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Receiver identity must not be a symbolic link");
    }
    EXPECT_TRUE(fs::is_symlink(dir / "pairing-identity.json"));
    // For a dangling link this shows that nothing was created through it at the place it points
    // to.
    EXPECT_EQ(fs::exists(target), !dangling);
    if (!dangling) {
      EXPECT_EQ(read_bytes(target), saved());
    }
  }
}

TEST(PairingStore, LoadedKeyOrderAndUnknownKeysSurviveAnUpdate) {
  ScratchDir dir;
  // The keys are out of the default order, unknown ones appear at the top level and nested, and
  // the last number is too large for 64 bits, so it must be kept digit for digit.
  const std::string file = R"({"tls":{"key":"K","cert":"C","note":"x"},"extra":[1,{"b":2,"a":1}],"port":9,"v":1,"phone":null,"big":123456789012345678901234567890})";
  write_bytes(dir / "pairing-identity.json", file);
  PairingStore store(dir.path());
  // Replaces the null phone where it stands, between "v" and "big", instead of moving the key to
  // the end.
  std::string token = store.remember(kPhone);
  EXPECT_EQ(read_bytes(dir / "pairing-identity.json"),
            R"({"tls":{"key":"K","cert":"C","note":"x"},"extra":[1,{"b":2,"a":1}],"port":9,"v":1,"phone":{"id":")" +
                kPhone + R"(","token":")" + token + R"("},"big":123456789012345678901234567890})");
  EXPECT_EQ(mode_of(dir / "pairing-identity.json"), 0600u);

  // An existing key keeps its place when its value changes, while a new one is added after all
  // others: "port" stays third and "added" comes last.
  store.update(json::Object{{"port", 8765}, {"added", "last"}});
  EXPECT_EQ(keys_of(store.value()), (std::vector<std::string>{"tls", "extra", "port", "v", "phone", "big", "added"}));
  PairingStore reloaded(dir.path());
  EXPECT_EQ(json::Value(reloaded.value()), json::Value(store.value()));
}

TEST(PairingStore, RememberGivesAFreshTokenAndReplacesTheEarlierPhone) {
  ScratchDir dir;
  PairingStore store(dir.path());
  // A fresh store has a null tls, which the loader refuses. Without this step the file could not
  // be opened again at the end of the test.
  store.update(json::Object{{"tls", json::Object{{"cert", "C"}, {"key", "K"}}}});
  std::string first = store.remember(kPhone);
  std::string second = store.remember("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_TRUE(is_token_text(first));
  EXPECT_TRUE(is_token_text(second));
  EXPECT_NE(first, second);
  // Only one phone is remembered at a time, so the first token stops working as soon as the second
  // phone is stored.
  EXPECT_FALSE(store.accepts(kPhone, first));
  EXPECT_TRUE(store.accepts("6ba7b810-9dad-11d1-80b4-00c04fd430c8", second));
  const json::Value* phone = store.value().find("phone");
  ASSERT_NE(phone, nullptr);
  EXPECT_EQ(keys_of(phone->as_object()), (std::vector<std::string>{"id", "token"}));
  // The file written is one a later run accepts.
  PairingStore reloaded(dir.path());
  EXPECT_TRUE(reloaded.accepts("6ba7b810-9dad-11d1-80b4-00c04fd430c8", second));
}

TEST(PairingStore, AcceptsOnlyTheRememberedPhoneWithItsToken) {
  ScratchDir dir;
  write_bytes(dir / "pairing-identity.json", saved());
  PairingStore store(dir.path());
  // Both fields are JSON values rather than strings, so that null, numbers and arrays can be
  // passed in as well.
  struct Case {
    json::Value id;
    json::Value token;
    bool accepted;
  };
  // Near misses of one valid pair: the last digit changed from 7 to 8, one character too few, one
  // too many, and 62 characters followed by a two-byte letter, which again makes 64 bytes. Wrong
  // types must be turned down without throwing.
  const std::vector<Case> cases = {
      {kPhone, kToken, true},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", kToken, false},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", kToken, false},  // the id must match exactly
      {kPhone, kToken.substr(0, 63) + "8", false},
      {kPhone, kToken.substr(0, 63), false},
      {kPhone, kToken + "a", false},
      {kPhone, "", false},
      {kPhone, kToken.substr(0, 62) + "\xc3\xa9", false},  // non-ASCII, same byte length
      {kPhone, nullptr, false},
      {kPhone, 7, false},
      {kPhone, json::Array{kToken}, false},
      {nullptr, kToken, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store.accepts(c.id, c.token), c.accepted) << json::compact_utf8(c.id) << " " << json::compact_utf8(c.token);
  }
  store.forget();
  EXPECT_TRUE(store.value().find("phone")->is_null());
  // Runs the same pairs again, including the one accepted before, and now none may pass.
  for (const auto& c : cases) EXPECT_FALSE(store.accepts(c.id, c.token));
  // With no phone stored, empty strings must not count as a match for the missing values.
  EXPECT_FALSE(store.accepts("", ""));
  // Forgetting is written to disk at once and touches nothing but the phone.
  EXPECT_EQ(read_bytes(dir / "pairing-identity.json"), saved("8765", "null"));
}

TEST(PairingStore, FailedWriteLeavesTheValueAsItWas) {
  ScratchDir dir;
  // Opened while the directory is still empty, so the store starts from the defaults and only the
  // later writes meet the obstacle.
  PairingStore store(dir.path());
  // A directory in the file's place makes the rename fail.
  fs::create_directory(dir / "pairing-identity.json");
  // The entry inside keeps the directory from being empty, so a rename cannot take its place.
  write_bytes(dir / "pairing-identity.json" / "inside", "x");
  EXPECT_THROW(store.update(json::Object{{"port", 4}}), std::system_error);
  EXPECT_THROW(store.remember(kPhone), std::system_error);
  // Holds after both failures: neither the new port nor the new phone may stay in memory when it
  // did not reach the disk.
  EXPECT_EQ(json::Value(store.value()), json::parse_json(R"({"v":1,"port":0,"phone":null,"tls":null})"));
  EXPECT_FALSE(store.accepts(kPhone, kToken));
}

}  // namespace
}  // namespace corvane

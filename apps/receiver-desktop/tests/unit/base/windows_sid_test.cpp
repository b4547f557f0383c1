/*
 * Checks how the account's SID is read from a row of CSV text, how it is put into an access
 * descriptor, and how a looked-up text is cached. The tests work on strings and callables alone,
 * so no account is queried.
 */
#include "receiver/base/windows_sid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "receiver/base/errors.hpp"

namespace corvane {
namespace {

TEST(AccountSid, ReadsTheSidOfTheOneRow) {
  struct Case {
    std::string output;
    std::string sid;
  };
  // Blanks and empty lines around the row are tolerated. The literal with \xe9 is split in two
  // because a hex escape takes in every hex digit after it, and "\xe921" would be read as one
  // character.
  const std::vector<Case> cases = {
      {"\"desktop\\player\",\"S-1-5-21-3623811015-3361044348-30300820-1013\"\r\n",
       "S-1-5-21-3623811015-3361044348-30300820-1013"},
      {"  \r\n\"desktop\\player\",\"S-1-5-18\"  \n\n", "S-1-5-18"},
      // Non-ASCII bytes (an accented account name in the console's code page) are dropped.
      {"\"desktop\\j\xc3\xb6rg\",\"S-1-5-21-1\"", "S-1-5-21-1"},
      {"\"desktop\\\xe9\",\"S-1-5-\xe9" "21\"", "S-1-5-21"},
      // A quoted name may hold commas and quotes.
      {"\"corp\\smith, \"\"jr\"\"\",\"S-1-12-1\"", "S-1-12-1"},
      {"unquoted\\name,S-1-5-32", "S-1-5-32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(account_sid(c.output), c.sid);
  }
}

// Spaces are tolerated around the row but not inside the quoted SID, and the "S-1-" prefix must
// match in case and be followed by something.
TEST(AccountSid, RefusesAnythingButOneRowOfNameAndSid) {
  const std::vector<std::string> outputs = {
      "",
      "   \r\n",
      "\"desktop\\a\",\"S-1-5-18\"\r\n\"desktop\\b\",\"S-1-5-19\"",  // two rows
      "\"desktop\\a\",\"S-1-5-18\"\n\n\"x\",\"S-1-5-19\"",
      "\"desktop\\a\",\"S-1-5-18\",\"extra\"",                      // three fields
      "\"S-1-5-18\"",                                               // one field
      "\"desktop\\a\",\"S-1-5-21-12a4\"",                           // a letter in the SID
      "\"desktop\\a\",\"s-1-5-18\"",
      "\"desktop\\a\",\"S-1-\"",
      "\"desktop\\a\",\"S-2-5-18\"",
      "\"desktop\\a\",\" S-1-5-18\"",
      "\"desktop\\a\",\"S-1-5-18\nS-1-5-19\"",
      "ERROR: Access denied.",
  };
  for (const auto& output : outputs) {
    SCOPED_TRACE(output);
    try {
      account_sid(output);
      ADD_FAILURE() << "accepted";
    } catch (const std::system_error& e) {
      // The match is exact, so no text of the error code may follow the message.
      EXPECT_STREQ(e.what(), "Could not identify the Windows account for private pairing files");
    }
  }
}

TEST(AccountSid, CsvRowsAndFields) {
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(parse_csv(""), Rows{});
  EXPECT_EQ(parse_csv("a,b\r\nc,d\n"), (Rows{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(parse_csv("\"a\nb\",\"\"\"\""), (Rows{{"a\nb", "\""}}));
  EXPECT_EQ(parse_csv("a,"), (Rows{{"a", ""}}));
  // A lone carriage return ends a row, so two in succession leave a row without fields between
  // them, while "\r\n" counts as one ending.
  EXPECT_EQ(parse_csv("a\r\rb"), (Rows{{"a"}, {}, {"b"}}));
}

TEST(OwnerOnlyDescriptor, ProtectedListOfTheUserAndSystem) {
  // D:P is a protected access list, which inherits no entries; each entry allows (A) full file
  // access (FA), the last one to the system account (SY).
  EXPECT_EQ(owner_only_descriptor("S-1-5-21-3623811015-3361044348-30300820-1013"),
            "D:P(A;;FA;;;S-1-5-21-3623811015-3361044348-30300820-1013)(A;;FA;;;SY)");
}

TEST(CachedText, KeepsTheFirstSuccessAndRetriesAfterAFailure) {
  CachedText cache;
  int calls = 0;
  auto failing = [&]() -> std::string {
    ++calls;
    throw std::system_error(std::make_error_code(std::errc::timed_out), "tool");
  };
  EXPECT_THROW(cache.get(failing), std::system_error);
  EXPECT_THROW(cache.get(failing), std::system_error);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cache.get([&] {
    ++calls;
    return std::string("S-1-5-18");
  }),
            "S-1-5-18");
  EXPECT_EQ(cache.get([&] {
    ++calls;
    return std::string("S-1-5-99");
  }),
            "S-1-5-18");
  // Two failures and one success ran; the fourth callable was not called.
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace corvane

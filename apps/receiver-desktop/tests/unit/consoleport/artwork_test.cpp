// The icon lookup against an injected request function and a hand-driven clock.
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/base/errors.hpp"
#include "receiver/consoleport/artwork.hpp"

namespace corvane {
namespace {

using json::Object;
using json::Value;

// Both functions given to icons capture this and use now, calls and reply, so those are declared
// first. Tests replace reply or move now between lookups, and the next lookup sees the change.
struct Lookup : ::testing::Test {
  double now = 1000;
  std::vector<HttpsRequest> calls;
  // What the service answers, or the failure it raises.
  std::function<Object(const std::string& url)> reply = [](const std::string&) {
    return Object{{"icon", "inv_misc_questionmark"}};
  };
  IconLookup icons{[this](const HttpsRequest& request) {
                     calls.push_back(request);
                     // The time-out and expiry tests below count on this step.
                     now += 0.05;  // each request takes a little time
                     return reply(request.url);
                   },
                   [this] { return now; }, "https://tooltips.test"};

  std::optional<std::string> spell(long long id) { return icons("spell", Value(id)); }
};

TEST_F(Lookup, AutoAttackNeedsNoRequestNorBudget) {
  // Answered before any begin, which shows that this spell's icon is fixed and needs no budget.
  EXPECT_EQ(spell(6603), "ability_meleedamage");
  EXPECT_EQ(spell(133), std::nullopt);  // before the first begin the budget is empty
  EXPECT_TRUE(calls.empty());
}

TEST_F(Lookup, RequestAndReply) {
  icons.begin();
  EXPECT_EQ(icons("item", Value(6948)), "inv_misc_questionmark");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].url, "https://tooltips.test/classic/tooltip/item/6948");
  // The full time-out of a single request, used while more than that is left of the sync's two
  // seconds.
  EXPECT_DOUBLE_EQ(calls[0].timeout, 0.35);
  EXPECT_EQ(calls[0].limit, 100000u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_FALSE(calls[0].token || calls[0].body || calls[0].form);

  // An icon name is lowercased and accepted with up to 128 characters; spaces, hyphens, an empty
  // name, a number or a missing field give no icon.
  const struct {
    Object reply;
    std::optional<std::string> icon;
  } cases[] = {
      {Object{{"icon", "Spell_Fire_FlameBolt"}}, "spell_fire_flamebolt"},
      {Object{{"icon", std::string(128, 'a')}}, std::string(128, 'a')},
      {Object{{"icon", std::string(129, 'a')}}, std::nullopt},
      {Object{{"icon", "two words"}}, std::nullopt},
      {Object{{"icon", "with-hyphen"}}, std::nullopt},
      {Object{{"icon", ""}}, std::nullopt},
      {Object{{"icon", 7}}, std::nullopt},
      {Object{{"name", "Fireball"}}, std::nullopt},
  };
  long long id = 1;
  for (const auto& c : cases) {
    // Eight cases would exceed the six requests of one sync, so each gets its own budget. The new
    // id keeps the cache from answering.
    icons.begin();
    reply = [&](const std::string&) { return c.reply; };
    EXPECT_EQ(spell(id++), c.icon) << json::compact_utf8(Value(c.reply));
  }
}

TEST_F(Lookup, EveryFailureIsNoIcon) {
  // Different exception types on purpose: a size limit, a system error, a time-out and a missing
  // client must all end as an empty result and not reach the caller.
  const std::vector<std::function<Object(const std::string&)>> failures = {
      [](const std::string&) -> Object { throw ValueError("Reply exceeds the size limit."); },
      [](const std::string&) -> Object { throw std::system_error(std::make_error_code(std::errc::timed_out)); },
      [](const std::string&) -> Object { throw TimeoutError("Request timed out."); },
      [](const std::string&) -> Object { throw RuntimeFailure("No HTTPS client."); },
  };
  long long id = 1;
  for (const auto& failure : failures) {
    icons.begin();
    reply = failure;
    EXPECT_EQ(spell(id++), std::nullopt);
  }
  // Each failure was really asked for, so no result came from an empty budget.
  EXPECT_EQ(calls.size(), failures.size());
}

TEST_F(Lookup, BadKindsAndIdsAskNothing) {
  icons.begin();
  EXPECT_EQ(icons("macro", Value(1)), std::nullopt);
  EXPECT_EQ(icons("Spell", Value(1)), std::nullopt);
  EXPECT_EQ(icons("spell", Value(0)), std::nullopt);
  // One more than the largest signed 32-bit number; the largest itself is accepted at the end of
  // this test.
  EXPECT_EQ(icons("spell", Value(2147483648LL)), std::nullopt);
  // Neither a floating-point number nor a boolean counts as an id, even where its value would be
  // 1.
  EXPECT_EQ(icons("spell", Value(1.0)), std::nullopt);
  EXPECT_EQ(icons("spell", Value(true)), std::nullopt);
  EXPECT_EQ(icons("spell", Value("133")), std::nullopt);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(icons("spell", Value(2147483647LL)), "inv_misc_questionmark");
}

TEST_F(Lookup, SixRequestsPerSyncAndCachedFailures) {
  reply = [](const std::string&) -> Object { throw TimeoutError("Request timed out."); };
  icons.begin();
  for (long long id = 1; id <= 7; ++id) EXPECT_EQ(spell(id), std::nullopt);
  EXPECT_EQ(calls.size(), 6u);  // the seventh found the budget spent, and is not cached

  // Well short of 300 s, so the new budget is not needed for the first six ids.
  now += 10;
  icons.begin();
  for (long long id = 1; id <= 6; ++id) spell(id);
  EXPECT_EQ(calls.size(), 6u);  // cached failures
  spell(7);
  EXPECT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls.back().url, "https://tooltips.test/classic/tooltip/spell/7");

  // The clock now stands at about 1310.35 and id 1 failed at about 1000.05, some 310 s earlier, so
  // it may be asked again.
  now += 300;  // the first six failed more than 300 s ago
  icons.begin();
  reply = [](const std::string&) { return Object{{"icon", "found"}}; };
  EXPECT_EQ(spell(1), "found");
  EXPECT_EQ(calls.size(), 8u);
  // A found icon is kept for good.
  now += 100000;
  icons.begin();
  EXPECT_EQ(spell(1), "found");
  EXPECT_EQ(calls.size(), 8u);
}

TEST_F(Lookup, TwoSecondBudgetAndShorterTimeouts) {
  icons.begin();  // deadline now + 2
  // The clock runs from 1000 to 1000.05 here and to 1001.85 after the step below, which leaves
  // 0.15 s until the deadline at 1002. The second request ends at 1001.90, the next step gives
  // 1001.995, and the third ends at 1002.045, past the deadline.
  spell(1);
  now += 1.8;  // 0.15 s left at the next request
  spell(2);
  // Compared with a tolerance because the remaining time comes from sums of rounded fractions.
  EXPECT_NEAR(calls.back().timeout, 0.15, 1e-9);
  now += 0.095;  // 0.005 s left: the smallest time-out still applies
  spell(3);
  EXPECT_DOUBLE_EQ(calls.back().timeout, 0.01);
  spell(4);  // past the deadline: no request, nothing cached
  EXPECT_EQ(calls.size(), 3u);
  icons.begin();
  spell(4);
  EXPECT_EQ(calls.size(), 4u);
}

TEST_F(Lookup, CacheEvictsTheOldestEntry) {
  long long id = 1;
  for (; id <= static_cast<long long>(kIconCacheSize); ++id) {
    // A new sync at ids 1, 7, 13 and so on, just when the six requests are used up. Six requests
    // take 0.3 s, so the time budget never interferes.
    if ((id - 1) % 6 == 0) icons.begin();
    spell(id);
  }
  ASSERT_EQ(calls.size(), kIconCacheSize);
  icons.begin();
  spell(id);  // the 2049th key pushes out the first
  spell(2);   // still cached
  EXPECT_EQ(calls.size(), kIconCacheSize + 1);
  spell(1);  // gone: asked again
  EXPECT_EQ(calls.size(), kIconCacheSize + 2);
}

TEST(TooltipOrigin, EnvironmentOverridesTheDefault) {
  // A value from the developer's environment would hide the default.
  unsetenv(kTooltipOriginVariable);
  EXPECT_EQ(tooltip_origin(), kDefaultTooltipOrigin);
  setenv(kTooltipOriginVariable, "https://mirror.test:8443/", 1);
  EXPECT_EQ(tooltip_origin(), "https://mirror.test:8443");
  // An empty variable counts as unset, so the lookup never gets an empty origin.
  setenv(kTooltipOriginVariable, "", 1);
  EXPECT_EQ(tooltip_origin(), kDefaultTooltipOrigin);
  unsetenv(kTooltipOriginVariable);
}

}  // namespace
}  // namespace corvane

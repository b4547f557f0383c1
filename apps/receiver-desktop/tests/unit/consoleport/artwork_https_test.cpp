// The icon lookup's default request through the receiver's HTTPS client, against a local HTTPS
// server named by CORVANE_TOOLTIP_ORIGIN and trusted through CORVANE_CA_FILE.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "receiver/https/https.hpp"
#include "receiver/consoleport/artwork.hpp"
#include "support/https_server.hpp"
#include "support/scratch_files.hpp"
#include "support/tls_fixture.hpp"

namespace corvane {
namespace {

using testing::json_reply;
using testing::RecordedRequest;
using testing::Reply;

TEST(ArtworkHttps, DefaultLookupAsksTheTooltipService) {
  // A proxy set in the developer's environment could divert the requests away from the local
  // server.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  testing::ScratchDir dir("corvane-artwork");
  testing::TestCa ca;
  ca.write_pem(dir / "ca.pem");
  // Both variables must be set before the lookup is built and used, as it gets no origin or
  // request function here.
  setenv(kCaFileVariable, (dir / "ca.pem").c_str(), 1);
  testing::HttpsServer server(ca.server_context(), [](const RecordedRequest& r) {
    if (r.target == "/classic/tooltip/spell/133") return json_reply(R"({"name":"Fireball","icon":"Spell_Fire_FlameBolt"})");
    if (r.target == "/classic/tooltip/item/1") return Reply{302, {{"Location", "/classic/tooltip/item/2"}}, "", false, 0};
    return json_reply(R"({"icon":"not found"})", 404);
  });
  // The added slash must be dropped again, or the targets would start with two slashes and match
  // no branch of the handler.
  setenv(kTooltipOriginVariable, (server.origin() + "/").c_str(), 1);

  IconLookup lookup;
  // Opens the request budget; without it the lookup would ask nothing.
  lookup.begin();
  EXPECT_EQ(lookup("spell", json::Value(133)), "spell_fire_flamebolt");
  EXPECT_EQ(lookup("item", json::Value(1)), std::nullopt);  // a redirect is a failure, never followed
  EXPECT_EQ(lookup("spell", json::Value(5)), std::nullopt);
  const auto seen = server.requests();
  // Three lookups, three requests: a followed redirect would have added one for item/2.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].target, "/classic/tooltip/item/1");
  EXPECT_EQ(seen[2].target, "/classic/tooltip/spell/5");
  // The environment belongs to the whole process, so later tests would inherit these values.
  unsetenv(kTooltipOriginVariable);
  unsetenv(kCaFileVariable);
}

}  // namespace
}  // namespace corvane

#include "receiver/chat/chat.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ChatValidate, BuildsTheChannelLineFromTrimmedText) {
  struct Case {
    const char* text;
    const char* channel;
    const char* line;
  };
  const Case cases[] = {
      {"hello", "say", "/s hello"},          {"  hi there \u3000", "party", "/p hi there"},
      {"/dance", "raid", "/raid /dance"},    {"caf\u00e9", "guild", "/g caf\u00e9"},
      {"\u00a0x\u00a0", "instance", "/i x"},
  };
  for (const Case& c : cases) EXPECT_EQ(validate(c.text, c.channel), c.line) << c.text;
  EXPECT_EQ(validate(std::string(240, 'x'), "say"), "/s " + std::string(240, 'x'));
}

TEST(ChatValidate, RefusesWithTheOneSentence) {
  const std::vector<std::pair<json::Value, json::Value>> cases{
      {std::string(241, 'x'), "say"},             // the limit counts the text before trimming
      {std::string(239, 'x') + "\u00e9", "say"},  // 241 bytes in UTF-8
      {"", "say"},
      {"   ", "say"},
      {"tab\there", "say"},
      {"line\nbreak", "say"},
      {"nul\u0001", "say"},
      {"sep\u2028", "say"},
      {"para\u2029", "say"},
      {"c1\u0085", "say"},
      {"hello", "yell"},
      {"hello", nullptr},
      {1, "say"},
  };
  for (const auto& [text, channel] : cases) {
    try {
      validate(text, channel);
      ADD_FAILURE() << json::compact_utf8(text) << " was accepted";
    } catch (const ChatError& e) {
      EXPECT_STREQ(e.what(), "Use one message of up to 240 UTF-8 bytes and choose a chat channel.");
    }
  }
}

}  // namespace
}  // namespace corvane

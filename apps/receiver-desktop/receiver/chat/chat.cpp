#include "receiver/chat/chat.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "receiver/base/utf8.hpp"

namespace corvane {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kChannels{
    {{"say", "/s "}, {"party", "/p "}, {"raid", "/raid "}, {"guild", "/g "}, {"instance", "/i "}}};

bool refused(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||  // Cc
         (cp >= 0xD800 && cp <= 0xDFFF) ||           // Cs
         cp == 0x2028 || cp == 0x2029;               // Zl, Zp
}

}  // namespace

std::string validate(const json::Value& text, const json::Value& channel) {
  if (!text.is_string() || !channel.is_string()) throw ChatError(kChatInvalid);
  std::string_view prefix;
  for (const auto& [name, command] : kChannels)
    if (channel.as_string() == name) prefix = command;
  const std::string& t = text.as_string();
  if (prefix.empty() || t.size() > kMaxChatBytes) throw ChatError(kChatInvalid);
  // Find the first and last non-blank code points while checking every one.
  std::size_t first = std::string::npos, last = 0;
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t start = i;
    const char32_t cp = utf8::next(t, i);
    if (refused(cp)) throw ChatError(kChatInvalid);
    if (!utf8::is_white_space(cp)) {
      if (first == std::string::npos) first = start;
      last = i;
    }
  }
  if (first == std::string::npos) throw ChatError(kChatInvalid);
  return std::string(prefix) + t.substr(first, last - first);
}

std::shared_ptr<ChatDelivery> native_chat() {
  return nullptr;
}

}  // namespace corvane

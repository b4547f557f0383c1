#include "receiver/chat/chat.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace corvane {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kChannels{
    {{"say", "/s "}, {"party", "/p "}, {"raid", "/raid "}, {"guild", "/g "}, {"instance", "/i "}}};

// Decodes one code point of valid UTF-8 (the JSON reader guarantees validity).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

bool refused(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||  // Cc
         (cp >= 0xD800 && cp <= 0xDFFF) ||           // Cs
         cp == 0x2028 || cp == 0x2029;               // Zl, Zp
}

// White space that may remain once controls and separators are refused.
bool blank(char32_t cp) {
  return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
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
    const char32_t cp = next_code_point(t, i);
    if (refused(cp)) throw ChatError(kChatInvalid);
    if (!blank(cp)) {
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

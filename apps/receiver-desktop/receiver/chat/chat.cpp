#include "receiver/chat/chat.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "receiver/base/ascii.hpp"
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

std::string chat_line(const json::Value& text, const json::Value& channel) {
  if (!text.is_string() || !channel.is_string()) throw ChatError(kChatInvalid);
  std::string_view prefix;
  for (const auto& [name, command] : kChannels)
    if (channel.as_string() == name) prefix = command;
  const std::string& t = text.as_string();
  if (prefix.empty() || t.size() > kMaxChatBytes || !utf8::valid(t)) throw ChatError(kChatInvalid);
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

bool names_wow_image(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::find(kWowImages.begin(), kWowImages.end(), ascii_lower(name)) != kWowImages.end();
}

std::vector<std::string_view> chat_chunks(std::string_view line) {
  std::vector<std::string_view> chunks;
  while (!line.empty()) {
    const std::size_t end = utf8::code_point_offset(line, kChatChunk);
    chunks.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return chunks;
}

ChatDelivery::ChatDelivery(std::shared_ptr<ChatTarget> target, Clock clock, Wait wait)
    : target_(std::move(target)), clock_(std::move(clock)), wait_(std::move(wait)) {
  // The default wait ends early on cancellation without reporting it; the check() after each pause
  // turns that into the error.
  if (!wait_) wait_ = [](double seconds, CancelEvent& cancelled) { cancelled.wait_for(seconds); };
}

void ChatDelivery::send(const json::Value& text, const json::Value& channel, CancelEvent& cancelled) {
  const std::string line = chat_line(text, channel);
  const double start = clock_();
  const std::unique_ptr<ChatWindow> window = target_->capture(line);
  const auto check = [&] {
    if (clock_() - start > kChatDeadline) throw ChatError(kChatTimedOut);
    if (cancelled.is_set()) throw ChatError(kChatCancelled);
    if (!window->focused()) throw ChatError(kChatLostFocus);
  };
  check();
  window->key(ChatKey::Escape);
  wait_(kPauseAfterEscape, cancelled);
  check();
  window->key(ChatKey::Return);
  wait_(kPauseAfterReturn, cancelled);
  // The check after the pause is the first chunk's; a line always has one.
  for (const std::string_view chunk : chat_chunks(line)) {
    check();
    window->type(chunk);
  }
  wait_(kPauseBeforeSend, cancelled);
  check();
  window->key(ChatKey::Return);
}

}  // namespace corvane

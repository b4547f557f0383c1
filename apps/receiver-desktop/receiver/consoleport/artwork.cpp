#include "receiver/consoleport/artwork.hpp"

#include <algorithm>
#include <cstdlib>

#include "receiver/base/ascii.hpp"
#include "receiver/base/failures.hpp"
#include "receiver/output/state.hpp"

namespace corvane {

namespace {

// [a-z0-9_]{1,128}
bool icon_name(std::string_view s) {
  return !s.empty() && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

std::string tooltip_origin() {
  const char* value = std::getenv(kTooltipOriginVariable);
  std::string origin = value && *value ? value : kDefaultTooltipOrigin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

IconLookup::IconLookup(RequestJson request, Clock clock, std::string origin)
    : request_(std::move(request)), clock_(std::move(clock)), origin_(std::move(origin)) {}

void IconLookup::begin() {
  const double now = clock_();
  std::lock_guard lock(mutex_);
  deadline_ = now + kIconBudgetSeconds;
  attempts_ = 0;
}

IconLookup::Cached IconLookup::cached_locked(std::string_view kind, const json::Value& id, double now) const {
  if ((kind != "spell" && kind != "item") || !integer(id, 1, 2147483647)) return {true, std::nullopt};
  if (kind == "spell" && id.as_int() == kMeleeSwingSpell) return {true, std::string(kMeleeSwingIcon)};
  if (auto cached = cache_.find(Key{std::string(kind), id.as_int()}); cached != cache_.end()) {
    const Entry& entry = cached->second;
    if (entry.icon || now - entry.at < kIconRetrySeconds) return {true, entry.icon};
  }
  return {};
}

IconLookup::Cached IconLookup::cached(std::string_view kind, const json::Value& id) const {
  const double now = clock_();
  std::lock_guard lock(mutex_);
  return cached_locked(kind, id, now);
}

std::optional<std::string> IconLookup::operator()(std::string_view kind, const json::Value& id) {
  const double now = clock_();
  double deadline = 0;
  {
    std::lock_guard lock(mutex_);
    if (Cached answer = cached_locked(kind, id, now); answer.known) return answer.icon;
    if (now >= deadline_ || attempts_ >= kIconRequestsPerSync) return std::nullopt;
    ++attempts_;
    deadline = deadline_;
  }
  const Key key{std::string(kind), id.as_int()};
  std::optional<std::string> icon = fetch(key.first, key.second, now, deadline);
  std::lock_guard lock(mutex_);
  store(key, Entry{icon, now});
  return icon;
}

std::optional<std::string> IconLookup::fetch(const std::string& kind, std::int64_t id, double now, double deadline) {
  const double timeout = std::min(kIconRequestTimeout, std::max(kIconMinimumTimeout, deadline - now));
  std::optional<std::string> found;
  // A failed request (size, JSON, network, time-out, HTTP status, no client) finds no icon.
  absorb("icon lookup", [&] {
    HttpsRequest request;
    request.url = origin_ + "/classic/tooltip/" + kind + "/" + std::to_string(id);
    request.timeout = timeout;
    request.limit = kIconReplyLimit;
    const json::Object reply = request_(request);
    const json::Value* icon = reply.find("icon");
    if (!icon || !icon->is_string()) return;
    std::string name = ascii_lower(icon->as_string());
    if (icon_name(name)) found = std::move(name);
  });
  return found;
}

void IconLookup::store(const Key& key, Entry entry) {
  // A full cache loses its oldest entry first, even when the key itself is about to be rewritten.
  if (cache_.size() >= kIconCacheSize) {
    cache_.erase(order_.front());
    order_.pop_front();
  }
  if (auto existing = cache_.find(key); existing != cache_.end()) {
    existing->second = std::move(entry);  // keeps its place in the order
    return;
  }
  order_.push_back(key);
  cache_.emplace(key, std::move(entry));
}

}  // namespace corvane

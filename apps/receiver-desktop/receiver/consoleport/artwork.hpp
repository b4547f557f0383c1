// Spell and item icons for the generated ConsolePort profile, from the game's tooltip service.
//
// Best effort and strictly bounded: each sync (`begin`) gets two seconds and six requests, each
// request at most 0.35 s and a 100000-byte reply; found icons are kept (2048 entries, oldest
// insertion evicted first) and a failed lookup is not tried again for 300 s. A lookup never fails:
// every failure of the request simply means no icon.
//
// The requests run on a short-lived pool thread (ConsolePortSync starts them), never on the profile
// worker: the worker only reads the cache (`cached`), so a silent network never holds up its other
// work. One lock guards the cache and the budget; it is never held during a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "receiver/base/clock.hpp"
#include "receiver/base/json.hpp"
#include "receiver/https/https.hpp"

namespace corvane {

inline constexpr std::size_t kIconCacheSize = 2048;
inline constexpr double kIconRetrySeconds = 300.0;
inline constexpr double kIconBudgetSeconds = 2.0;
inline constexpr int kIconRequestsPerSync = 6;
inline constexpr double kIconRequestTimeout = 0.35;
inline constexpr double kIconMinimumTimeout = 0.01;
inline constexpr std::size_t kIconReplyLimit = 100000;
// Auto attack, on nearly every bar: answered without asking the service.
inline constexpr std::int64_t kMeleeSwingSpell = 6603;
inline constexpr const char* kMeleeSwingIcon = "ability_meleedamage";
// Where the tooltip service lives unless CORVANE_TOOLTIP_ORIGIN names another origin (a mirror,
// or a test server).
inline constexpr const char* kDefaultTooltipOrigin = "https://nether.wowhead.com";
inline constexpr const char* kTooltipOriginVariable = "CORVANE_TOOLTIP_ORIGIN";

// The tooltip service's origin: the environment variable when set and not empty, else the default;
// without a trailing slash.
std::string tooltip_origin();

class IconLookup {
 public:
  // Defaults: the receiver's HTTPS client (request_json) against tooltip_origin(), and the
  // ordinary monotonic clock. The default lives with the HTTPS client, outside the pure core.
  IconLookup();
  // `request` makes one GET and answers with the reply's JSON object or raises (ValueError,
  // std::system_error or RuntimeFailure).
  IconLookup(RequestJson request, Clock clock, std::string origin = tooltip_origin());

  // Opens the budget of one sync: two seconds and six requests from now.
  void begin();

  // The icon name of a spell or item, or nullopt. Never fails. Asks the service (blocking) when
  // the cache has no answer and the budget allows.
  std::optional<std::string> operator()(std::string_view kind, const json::Value& id);

  // What the lookup answers without asking the service (`known` false: it would have to ask).
  struct Cached {
    bool known = false;  // answered without a request (invalid key, auto attack, cache entry)
    std::optional<std::string> icon;
  };
  Cached cached(std::string_view kind, const json::Value& id) const;

  // Network requests made since the last begin.
  int attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  struct Entry {
    std::optional<std::string> icon;
    double at = 0;
  };
  using Key = std::pair<std::string, std::int64_t>;

  std::optional<std::string> fetch(const std::string& kind, std::int64_t id, double now, double deadline);
  void store(const Key& key, Entry entry);
  Cached cached_locked(std::string_view kind, const json::Value& id, double now) const;

  mutable std::mutex mutex_;
  RequestJson request_;
  Clock clock_;
  std::string origin_;
  double deadline_ = 0;
  int attempts_ = 0;
  std::list<Key> order_;  // keys in order of first insertion
  std::map<Key, Entry> cache_;
};

}  // namespace corvane

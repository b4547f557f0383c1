/*
 * Builds the service settings from the built-in defaults, each of which its own environment
 * variable can replace independently.
 */
#include "receiver/cloud/service.hpp"

#include <cstdlib>

namespace corvane {

bool token_prefix_shape(std::string_view prefix) {
  return prefix.size() == 3 && prefix[0] >= 'a' && prefix[0] <= 'z' && prefix[1] >= 'a' && prefix[1] <= 'z' &&
         prefix[2] == '_';
}

CloudService cloud_service() {
  CloudService service;
  if (const char* origin = std::getenv(kServiceOriginVariable); origin && *origin) {
    // CloudService's methods add their own "/" after the origin, so a kept one would be doubled.
    service.origin = origin;
    while (!service.origin.empty() && service.origin.back() == '/') service.origin.pop_back();
  }
  if (const char* prefix = std::getenv(kTokenPrefixVariable); prefix && token_prefix_shape(prefix)) {
    service.token_prefix = prefix;
  }
  return service;
}

}  // namespace corvane

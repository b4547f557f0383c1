// The web service that the pairing share talks to: its origin and its publisher-token prefix.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

inline constexpr const char* kServiceOriginVariable = "CORVANE_SERVICE_ORIGIN";
inline constexpr const char* kTokenPrefixVariable = "CORVANE_PUBLISHER_TOKEN_PREFIX";
inline constexpr const char* kDefaultServiceOrigin = "https://cloud.corvane.app";
inline constexpr const char* kDefaultTokenPrefix = "cv_";

struct CloudService {
  std::string origin = kDefaultServiceOrigin;     // scheme and host (and port), no trailing "/"
  std::string token_prefix = kDefaultTokenPrefix;  // two lower-case letters and "_"

  // The sign-in issuer: the origin followed by "/api/auth".
  std::string issuer() const { return origin + "/api/auth"; }
  // The audience the service must name: the origin followed by "/mcp".
  std::string audience() const { return origin + "/mcp"; }
  // origin + "/" + path
  std::string url(std::string_view path) const { return origin + "/" + std::string(path); }
};

// The defaults, with CORVANE_SERVICE_ORIGIN and CORVANE_PUBLISHER_TOKEN_PREFIX overriding each when
// set and non-empty (a trailing "/" of the origin is dropped; a prefix of another shape is ignored).
CloudService cloud_service();

// True for three characters: two lower-case ASCII letters followed by "_".
bool token_prefix_shape(std::string_view prefix);

}  // namespace corvane

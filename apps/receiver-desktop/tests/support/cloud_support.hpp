// Small helpers for the tests of the HTTPS client, the sign-in and the publisher.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "receiver/https/form.hpp"
#include "receiver/https/https.hpp"
#include "support/tls_fixture.hpp"

namespace corvane::testing {

// For a test's lifetime: request_json trusts only `ca` (its PEM written into `dir`), and no proxy
// from the environment comes between the test and 127.0.0.1.
class TrustOnly {
 public:
  TrustOnly(const TestCa& ca, const std::filesystem::path& dir) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    ca.write_pem(dir / "ca.pem");
    setenv(kCaFileVariable, (dir / "ca.pem").c_str(), 1);
  }
  ~TrustOnly() { unsetenv(kCaFileVariable); }
  TrustOnly(const TrustOnly&) = delete;
  TrustOnly& operator=(const TrustOnly&) = delete;
};

// The fields of a URL's query (or of a form body) with their first values, decoded.
inline std::map<std::string, std::string> query_values(std::string_view text) {
  if (const std::size_t mark = text.find('?'); mark != std::string_view::npos) text.remove_prefix(mark + 1);
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view field = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    const std::size_t eq = field.find('=');
    out.emplace(form_decoded(field.substr(0, eq)), eq == std::string_view::npos ? "" : form_decoded(field.substr(eq + 1)));
  }
  return out;
}

}  // namespace corvane::testing

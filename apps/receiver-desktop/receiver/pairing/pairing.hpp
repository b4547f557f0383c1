// The listening address, the pinned TLS identity and one-time pairing invitations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "receiver/base/base64.hpp"
#include "receiver/base/clock.hpp"
#include "receiver/base/json.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvane {

class PairingStore;

// The address in canonical dotted-decimal form. Fails with ValueError: a text that is not a
// dotted-decimal IPv4 address (the parser's wording), or "Choose an RFC1918 IPv4 address on the
// phone Wi-Fi network" for an address outside 10/8, 172.16/12 and 192.168/16.
std::string private_ipv4(std::string_view text);

// The local address the default route would use, through private_ipv4. A UDP connect picks the
// route and sends nothing. Fails with std::system_error (no route) or ValueError.
std::string detect_address();
// The local address the default route would use, as the system has it (private or not).
std::string route_address();

struct TlsIdentity {
  std::shared_ptr<boost::asio::ssl::context> context;  // TLS server, 1.2 at least, no client certificate
  std::string fingerprint;                              // the pin: SHA-256 of the certificate's DER, 64 lowercase hex
};

// With a store: the saved identity, or a new one saved into the store's `tls` once it has loaded.
// Without one: a new identity on every call, saved nowhere. A saved identity that cannot be used
// fails with ValueError "Saved receiver identity is invalid; refusing to replace it" and the file
// stays as it is.
TlsIdentity tls_identity(PairingStore* store = nullptr);

inline constexpr const char* kInvitationPrefix = "corvane://pair?data=";
inline constexpr int kInvitationSeconds = 120;

// One-time pairing invitations. The server reads `token`, `expires` and `port`, sets `port` to the
// bound port and empties `token` after every successful hello.
class Invitation {
 public:
  Invitation(std::string address, int port, std::string fingerprint, Clock wall = corvane::wall);

  // Opens a new invitation (replacing any open one) and returns its link.
  std::string renew();
  // True once for the open token while the wall clock has not passed `expires`; the token is then
  // used up. Anything but an ASCII string is refused. Never fails.
  bool redeem(const json::Value& offered);

  std::string address;
  int port;
  std::string fingerprint;
  Clock wall;
  std::string token;         // empty while no invitation is open
  std::int64_t expires = 0;  // Unix seconds
};

// The content of a "corvane://pair?data=" link.
struct InvitationLink {
  std::string url;  // wss://host:port/path
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // "/controller"
  std::string pin;
  std::string token;
  std::int64_t expires = 0;
};

// Decodes a link (what a phone reads from the code); ValueError when it is not one.
InvitationLink parse_invitation(std::string_view link);

// Equality of a secret and an offered value in constant time; false for anything but an ASCII
// string, and for an empty secret.
bool credential_matches(const std::string& secret, const json::Value& offered);

}  // namespace corvane

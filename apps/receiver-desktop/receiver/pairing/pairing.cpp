// Asio's io_context uses std::atomic_thread_fence, which GCC flags under ThreadSanitizer; the one
// io_context here only finds the route and runs no handlers.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "receiver/pairing/pairing.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cmath>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "receiver/base/base64.hpp"
#include "receiver/base/crypto.hpp"
#include "receiver/base/errors.hpp"
#include "receiver/base/private_files.hpp"
#include "receiver/pairing/pairing_store.hpp"

namespace fs = std::filesystem;

namespace corvane {
namespace {

constexpr const char* kNotPrivate = "Choose an RFC1918 IPv4 address on the phone Wi-Fi network";
constexpr const char* kCommonName = "Corvane Receiver";
// The certificate becomes valid 300 seconds before its creation, so a peer whose clock is up to
// five minutes slow does not see it as not yet valid.
constexpr long kBackdateSeconds = 5 * 60;
// Twenty years of 365 days, counted from creation and not from the backdated start.
constexpr int kValidDays = 7300;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
// BIO_free returns an int, so it does not fit the void function pointer that Deleter expects.
void free_bio(BIO* b) { BIO_free(b); }
using Bio = std::unique_ptr<BIO, Deleter<BIO, free_bio>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Raised for the library's own failures; the queue is cleared so that it cannot leak into an
// unrelated later call.
[[noreturn]] void openssl_failure(const char* what) {
  ERR_clear_error();
  throw RuntimeFailure(what);
}

// Runs a PEM writer, which must return 1 on success, against a memory buffer and returns the text.
// The returned string is a separate copy that the wipe below does not reach, so a caller encoding
// a private key has to wipe it too.
std::string pem_of(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) openssl_failure("Could not encode the TLS identity");
  char* data = nullptr;
  // data points into the buffer owned by the BIO, so the text must be copied before bio goes out
  // of scope.
  long size = BIO_get_mem_data(bio.get(), &data);
  std::string text(data, static_cast<std::size_t>(size));
  // The memory BIO may hold the private key; wipe it before it is freed.
  if (size > 0) OPENSSL_cleanse(data, static_cast<std::size_t>(size));
  return text;
}

std::string der_of(X509* cert) {
  // A null output asks for the length alone; the second call does the encoding. That call advances
  // the pointer it is given, hence the separate variable out.
  int size = i2d_X509(cert, nullptr);
  if (size <= 0) openssl_failure("Could not encode the TLS certificate");
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &out) != size) openssl_failure("Could not encode the TLS certificate");
  return der;
}

// Keeps the certificate object beside its PEM text, so identity() can fingerprint a new
// certificate without parsing it back. The key member is private key text that identity() wipes
// after use.
struct NewIdentity {
  std::string cert;
  std::string key;
  Certificate x509;
};

NewIdentity create_identity() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) openssl_failure("Could not generate the TLS key");
  Certificate cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) openssl_failure("Could not create the TLS certificate");

  // Serial: 159 random bits, positive and nonzero, which fits the 20 octets RFC 5280 allows.
  Number serial;
  for (;;) {
    std::string bytes = random_bytes(20);
    // Clearing the top bit turns a first byte of 0xFF into 0x7F. With that bit set, DER would need
    // a leading zero octet to keep the number positive, making 21 octets. The loop draws again in
    // the case of an all-zero number.
    bytes[0] = static_cast<char>(static_cast<unsigned char>(bytes[0]) & 0x7f);
    serial.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), 20, nullptr));
    if (!serial) openssl_failure("Could not create the TLS certificate");
    if (!BN_is_zero(serial.get())) break;
  }
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    openssl_failure("Could not create the TLS certificate");
  }

  // This pointer belongs to the certificate and must not be freed. Using the same name as issuer
  // makes the certificate self-issued, matching the signature by its own key.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(kCommonName), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    openssl_failure("Could not create the TLS certificate");
  }

  std::time_t now = std::time(nullptr);
  // Signing comes last because the signature covers the fields set before it; a later change would
  // invalidate it. X509_sign returns the signature length on success, so it is tested against zero
  // and not compared with 1.
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -kBackdateSeconds, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, &now) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    openssl_failure("Could not create the TLS certificate");
  }

  NewIdentity identity;
  identity.cert = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  // PEM_write_bio_PrivateKey writes unencrypted PKCS#8 ("BEGIN PRIVATE KEY").
  identity.key = pem_of([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  identity.x509 = std::move(cert);
  return identity;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: byte 0xC3 would be -61 there and would pass as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Owns secret text and overwrites it on destruction, which also covers leaving a scope by
// exception. Copying is disabled so that no second holder appears unnoticed. A caller that passes
// a named string keeps its own copy and stays responsible for it.
class Wiped {
 public:
  explicit Wiped(std::string text) : text_(std::move(text)) {}
  ~Wiped() { OPENSSL_cleanse(text_.data(), text_.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  const std::string& get() const { return text_; }

 private:
  std::string text_;
};

// The stored key is never under a passphrase. Without this the library would ask for one on the
// terminal, and wait for an answer, when it meets an encrypted key.
int refuse_passphrase(char*, int, int, void*) { return 0; }

// Loads the certificate and key straight from memory: the key is never written anywhere but the
// pairing store. False when the library refuses them (not PEM, not a key, a key that does not match).
bool load_into(SSL_CTX* context, const std::string& cert_pem, const std::string& key_pem) {
  // These BIOs read the caller's bytes in place without copying, so both strings must outlive
  // them.
  Bio cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Bio key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!cert_bio || !key_bio) openssl_failure("Could not load the TLS identity");
  Certificate cert(PEM_read_bio_X509(cert_bio.get(), nullptr, refuse_passphrase, nullptr));
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, refuse_passphrase, nullptr));
  // The context takes its own references to the certificate and key, so the local ones can be
  // freed on return. The last check confirms that the two belong together.
  const bool loaded = cert && key && SSL_CTX_use_certificate(context, cert.get()) == 1 &&
                      SSL_CTX_use_PrivateKey(context, key.get()) == 1 && SSL_CTX_check_private_key(context) == 1;
  // A refusal is an ordinary result here, so its queued errors are dropped before they can be
  // mistaken for those of a later TLS call.
  ERR_clear_error();
  return loaded;
}

// Earlier versions loaded the key through a temporary directory of this name; one that a crash
// left behind still holds the key.
constexpr const char* kLeftoverPrefix = "corvane-tls-";

// TLS 1.2 suites for the ECDSA certificate: forward secrecy and AEAD only (TLS 1.3's are all AEAD).
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";

}  // namespace

// Accepts exactly four decimal octets with nothing before, between or after them except the dots,
// then requires a private range. Malformed text and a public address both raise ValueError, with
// different messages. The error quotes at most 64 characters of the input, which bounds its
// length.
std::string private_ipv4(std::string_view text) {
  const std::string invalid = "'" + std::string(text.substr(0, 64)) + "' is not a dotted-decimal IPv4 address";
  unsigned octets[4] = {};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') throw ValueError(invalid);
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // Three digits at most keep value under 1000, so it cannot overflow. For an octet written 1234
    // the loop stops after 123, and the leftover 4 fails the check for a dot or for the end of the
    // text.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t digits = pos - start;
    // Leading zeros are refused: some parsers read them as octal.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) throw ValueError(invalid);
    octets[i] = value;
  }
  if (pos != text.size()) throw ValueError(invalid);

  // The middle range covers second octets 16 to 31, so 172.15 and 172.32 are both outside it.
  bool private_range = octets[0] == 10 || (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) ||
                       (octets[0] == 192 && octets[1] == 168);
  if (!private_range) throw ValueError(kNotPrivate);
  // With leading zeros refused, the rebuilt text is identical to the accepted input.
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
         std::to_string(octets[3]);
}

std::string detect_address() { return private_ipv4(route_address()); }

std::string route_address() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(boost::asio::ip::udp::v4(), ec);
  if (!ec) socket.connect({boost::asio::ip::make_address_v4("192.0.2.1"), 9}, ec);
  boost::asio::ip::udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  boost::system::error_code ignored;
  socket.close(ignored);
  if (ec) throw std::system_error(ec, "Could not find the address of the default route");
  return local.address().to_string();
}

TlsIdentity tls_identity(PairingStore* store) {
  const json::Value* saved = nullptr;
  if (store != nullptr) {
    saved = store->value().find("tls");
    if (saved != nullptr && saved->is_null()) saved = nullptr;
  }

  std::optional<NewIdentity> fresh;
  Certificate parsed;
  std::string cert_pem;
  std::optional<Wiped> key_pem;
  if (saved == nullptr) {
    fresh = create_identity();
    cert_pem = fresh->cert;
    key_pem.emplace(fresh->key);
  } else {
    const json::Value* cert = saved->find("cert");
    const json::Value* key = saved->find("key");
    if (cert == nullptr || key == nullptr || !cert->is_string() || !key->is_string() ||
        !is_ascii(cert->as_string()) || !is_ascii(key->as_string())) {
      throw ValueError(kInvalidIdentity);
    }
    cert_pem = cert->as_string();
    key_pem.emplace(key->as_string());
    Bio bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    if (bio) parsed.reset(PEM_read_bio_X509(bio.get(), nullptr, refuse_passphrase, nullptr));
    ERR_clear_error();
    if (!parsed) throw ValueError(kInvalidIdentity);
  }

  remove_own_temp_directories(kLeftoverPrefix);
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Suites) != 1) {
    openssl_failure("Could not set up TLS");
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_default_passwd_cb(native, refuse_passphrase);
  if (!load_into(native, cert_pem, key_pem->get())) {
    if (fresh) throw RuntimeFailure("Could not load the new TLS identity");
    throw ValueError(kInvalidIdentity);
  }

  if (store != nullptr && fresh) {
    json::Object tls{{"cert", fresh->cert}, {"key", fresh->key}};
    store->update(json::Object{{"tls", json::Value(std::move(tls))}});
  }
  if (fresh) OPENSSL_cleanse(fresh->key.data(), fresh->key.size());

  X509* leaf = fresh ? fresh->x509.get() : parsed.get();
  return TlsIdentity{std::move(context), sha256_hex(der_of(leaf))};
}

bool credential_matches(const std::string& secret, const json::Value& offered) {
  // An empty secret means nothing is valid at the moment; without this test an empty offered
  // string would match it.
  if (secret.empty() || !offered.is_string()) return false;
  const std::string& text = offered.as_string();
  // The length of a credential is public (always 64); only its content is compared in constant time.
  if (!is_ascii(text) || text.size() != secret.size()) return false;
  // Reads secret.size() bytes from both buffers, so the equal-length check above is also what
  // keeps it within bounds.
  return CRYPTO_memcmp(text.data(), secret.data(), secret.size()) == 0;
}

// The same clock sets the expiry in renew() and tests it in redeem(), so the two must not be given
// different time sources.
Invitation::Invitation(std::string address_, int port_, std::string fingerprint_, Clock wall_)
    : address(std::move(address_)), port(port_), fingerprint(std::move(fingerprint_)), wall(std::move(wall_)) {}

std::string Invitation::renew() {
  // Replacing the token ends the previous invitation at once, even if it had time left; the old
  // characters are wiped before the string is reassigned.
  OPENSSL_cleanse(token.data(), token.size());
  token = random_hex(32);
  // Dropping the fraction turns a sum of 1000.9 into 1000, so the lifetime may be up to a second
  // shorter. The payload and redeem() then use the same whole number.
  expires = static_cast<std::int64_t>(std::trunc(wall() + kInvitationSeconds));
  json::Object payload{
      {"v", 1},
      {"url", "wss://" + address + ":" + std::to_string(port) + "/controller"},
      {"pin", fingerprint},
      {"token", token},
      {"expires", json::Value(static_cast<long long>(expires))},
  };
  return kInvitationPrefix + base64url(json::compact_ascii(json::Value(std::move(payload))));
}

// A successful match consumes the token, so an invitation works once. A wrong offer leaves it in
// place for another try until it expires.
bool Invitation::redeem(const json::Value& offered) {
  if (token.empty()) return false;
  // The final second's start still counts: with expires at 1000, a time of 1000.0 passes and
  // 1000.1 is refused.
  if (wall() > static_cast<double>(expires)) return false;
  if (!credential_matches(token, offered)) return false;
  // Wiping must come before clear(), which sets the length to zero and would leave nothing for the
  // wipe to cover.
  OPENSSL_cleanse(token.data(), token.size());
  token.clear();
  return true;
}

InvitationLink parse_invitation(std::string_view link) {
  const std::string_view prefix = kInvitationPrefix;
  if (link.substr(0, prefix.size()) != prefix) throw ValueError("Not an invitation link");
  json::Value payload = json::parse_json(base64_decode(link.substr(prefix.size())));
  InvitationLink out;
  out.url = payload.as_object().at("url").as_string();
  out.pin = payload.as_object().at("pin").as_string();
  out.token = payload.as_object().at("token").as_string();
  out.expires = payload.as_object().at("expires").as_int();
  constexpr std::string_view kScheme = "wss://";
  std::string_view rest(out.url);
  if (rest.substr(0, kScheme.size()) != kScheme) throw ValueError("Not a wss address");
  rest.remove_prefix(kScheme.size());
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) throw ValueError("No port in the address");
  out.host = std::string(authority.substr(0, colon));
  out.port = static_cast<std::uint16_t>(std::stoi(std::string(authority.substr(colon + 1))));
  return out;
}

}  // namespace corvane

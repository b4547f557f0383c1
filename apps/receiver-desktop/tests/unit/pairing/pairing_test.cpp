#include "receiver/pairing/pairing.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "receiver/base/crypto.hpp"
#include "receiver/base/errors.hpp"
#include "receiver/pairing/pairing_store.hpp"
#include "support/scratch_files.hpp"
#include "support/token_text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using testing::is_token_text;
using testing::mode_of;
using testing::names_in;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

constexpr const char* kNotPrivate = "Choose an RFC1918 IPv4 address on the phone Wi-Fi network";
const std::string kPin = std::string(64, '0');

// ---- addresses ---------------------------------------------------------------------------------

TEST(PrivateIpv4, AcceptsTheThreePrivateRangesOnly) {
  struct Case {
    std::string text;
    std::string result;  // the canonical address, or the failure's text
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", "10.0.0.1", true},
      {"10.255.255.255", "10.255.255.255", true},
      {"172.16.0.0", "172.16.0.0", true},
      {"172.31.255.255", "172.31.255.255", true},
      {"192.168.1.1", "192.168.1.1", true},
      {"192.168.0.0", "192.168.0.0", true},
      {"172.15.255.255", kNotPrivate, false},
      {"172.32.0.0", kNotPrivate, false},
      {"127.0.0.1", kNotPrivate, false},
      {"11.0.0.1", kNotPrivate, false},
      {"192.169.0.1", kNotPrivate, false},
      {"9.255.255.255", kNotPrivate, false},
      {"0.0.0.0", kNotPrivate, false},
      {"255.255.255.255", kNotPrivate, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.accepted) {
      EXPECT_EQ(private_ipv4(c.text), c.result);
    } else {
      try {
        private_ipv4(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), c.result.c_str());
      }
    }
  }
}

TEST(PrivateIpv4, TextThatIsNoAddressFailsWithTheParsersOwnWords) {
  for (const std::string text : {"abc", "", "10.0.0", "10.0.0.1.2", "10.0.0.256", "010.0.0.1", "10.0.0.01", " 10.0.0.1",
                                 "10.0.0.1 ", "10..0.1", "10.0.0.-1", "10.0.0.1/8", "::1", "1e1.0.0.1", "10.0.0.1\n",
                                 "１0.0.0.1"}) {
    SCOPED_TRACE(text);
    try {
      private_ipv4(text);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STRNE(e.what(), kNotPrivate);
    }
  }
}

// Runs detect_address() in a new network namespace set up by `setup` (shell commands). Returns
// "address:..." or "value:<message>" or "os:<errno>", or "" when namespaces are not available.
std::string detect_in_namespace(const std::string& setup) {
  int channel[2];
  if (::pipe(channel) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    std::string result;
    if (::unshare(CLONE_NEWNET) != 0) {
      ::_exit(77);
    }
    if (std::system((setup + " >/dev/null 2>&1").c_str()) != 0) {
      result = "setup failed";
    } else {
      try {
        result = "address:" + detect_address();
      } catch (const ValueError& e) {
        result = std::string("value:") + e.what();
      } catch (const std::system_error& e) {
        result = "os:" + std::to_string(e.code().value());
      }
    }
    ssize_t ignored = ::write(channel[1], result.data(), result.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string result;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(channel[0], buffer, sizeof(buffer))) > 0) result.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return "";
  return result;
}

TEST(DetectAddress, UsesTheDefaultRoutesLocalAddress) {
  struct Case {
    std::string setup;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"ip link set lo up && ip addr add 10.77.0.1/32 dev lo && ip route add default dev lo", "address:10.77.0.1"},
      {"ip link set lo up && ip addr add 192.168.77.9/32 dev lo && ip route add default dev lo",
       "address:192.168.77.9"},
      {"ip link set lo up && ip addr add 203.0.113.7/32 dev lo && ip route add default dev lo",
       std::string("value:") + kNotPrivate},
      {"true", "os:" + std::to_string(ENETUNREACH)},  // no route at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    std::string result = detect_in_namespace(c.setup);
    if (result.empty()) GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_EQ(result, c.result);
  }
}

// ---- invitations -------------------------------------------------------------------------------

std::string base64url_decode(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) throw std::runtime_error("not base64url");
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

TEST(Base64url, MatchesTheStandardAlphabetWithoutPadding) {
  struct Case {
    std::string bytes, text;
  };
  const std::vector<Case> cases = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"},
      {std::string("\0\0", 2), "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url(c.bytes), c.text);
    EXPECT_EQ(base64url_decode(c.text), c.bytes);
  }
}

struct FakeWall {
  double now = 1'700'000'000.75;
  Clock clock() {
    return [this] { return now; };
  }
};

json::Value payload_of(const std::string& link) {
  EXPECT_EQ(link.rfind("corvane://pair?data=", 0), 0u) << link;
  std::string payload = link.substr(std::string("corvane://pair?data=").size());
  EXPECT_FALSE(payload.empty());
  EXPECT_EQ(payload.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << payload;
  std::string text = base64url_decode(payload);
  json::Value value = json::parse_json(text);
  EXPECT_EQ(json::compact_utf8(value), text) << "not compact";
  return value;
}

TEST(Invitation, LinkCarriesTheAddressPinTokenAndExpiry) {
  FakeWall wall;
  const std::string pin = "9f" + std::string(62, 'e');
  Invitation invitation("192.168.1.2", 8765, pin, wall.clock());
  EXPECT_EQ(invitation.token, "");
  EXPECT_EQ(invitation.expires, 0);
  std::string link = invitation.renew();
  json::Value payload = payload_of(link);
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "url", "pin", "token", "expires"}));
  EXPECT_TRUE(payload.find("v")->is_int64());
  EXPECT_EQ(payload.find("v")->as_int(), 1);
  EXPECT_EQ(payload.find("url")->as_string(), "wss://192.168.1.2:8765/controller");
  EXPECT_EQ(payload.find("pin")->as_string(), pin);
  EXPECT_TRUE(is_token_text(payload.find("token")->as_string()));
  EXPECT_EQ(payload.find("token")->as_string(), invitation.token);
  EXPECT_TRUE(payload.find("expires")->is_int64());
  EXPECT_EQ(payload.find("expires")->as_int(), 1'700'000'120);  // the fraction cut off
  EXPECT_EQ(invitation.expires, 1'700'000'120);

  // The server sets the bound port; the next link names it, with a new token.
  invitation.port = 40123;
  std::string old_token = invitation.token;
  json::Value next = payload_of(invitation.renew());
  EXPECT_EQ(next.find("url")->as_string(), "wss://192.168.1.2:40123/controller");
  EXPECT_NE(next.find("token")->as_string(), old_token);
}

TEST(Invitation, RedeemsOnceWhileOpenAndNotAfterExpiry) {
  FakeWall wall;
  Invitation invitation("10.0.0.2", 1, kPin, wall.clock());
  EXPECT_FALSE(invitation.redeem(""));  // nothing open
  EXPECT_FALSE(invitation.redeem(invitation.token));

  invitation.renew();
  std::string first = invitation.token;
  invitation.renew();
  std::string second = invitation.token;
  EXPECT_FALSE(invitation.redeem(first));  // replaced by the second renewal
  EXPECT_EQ(invitation.token, second);

  wall.now = static_cast<double>(invitation.expires) + 0.001;
  EXPECT_FALSE(invitation.redeem(second));  // expired; the token stays open
  EXPECT_EQ(invitation.token, second);
  wall.now = static_cast<double>(invitation.expires);  // during the second `expires` itself
  EXPECT_TRUE(invitation.redeem(second));
  EXPECT_EQ(invitation.token, "");
  EXPECT_FALSE(invitation.redeem(second));  // single use
}

TEST(Invitation, RefusesEverythingButTheExactAsciiToken) {
  FakeWall wall;
  Invitation invitation("10.0.0.2", 1, kPin, wall.clock());
  invitation.renew();
  const std::string token = invitation.token;
  std::string flipped = token;
  flipped[63] = flipped[63] == '0' ? '1' : '0';
  std::string upper = token;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<json::Value> offers = {
      nullptr, 7, 7.5, true, json::Array{token}, json::Object{{"token", token}}, "", token.substr(0, 63),
      token + "0", flipped, token.substr(0, 62) + "\xc3\xa9", "\xc3\xa9" + token.substr(2),
  };
  for (const auto& offer : offers) {
    EXPECT_FALSE(invitation.redeem(offer)) << json::compact_utf8(offer);
    EXPECT_EQ(invitation.token, token);
  }
  if (upper != token) {
    EXPECT_FALSE(invitation.redeem(upper));
  }
  EXPECT_TRUE(invitation.redeem(token));
}

// ---- TLS identity ------------------------------------------------------------------------------

// Every test here points the system's temporary folder at its own directory, so that a leftover
// "corvane-tls-..." directory is seen.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TMPDIR", temp_.path().c_str(), 1); }
  void TearDown() override {
    EXPECT_TRUE(names_in(temp_.path()).empty()) << "something was left in the temporary folder";
    ::unsetenv("TMPDIR");
  }
  ScratchDir temp_;
  ScratchDir data_;
};

std::string der_of(X509* cert) {
  unsigned char* out = nullptr;
  int size = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return der;
}

std::time_t time_of(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}

X509* certificate_of(const TlsIdentity& id) { return SSL_CTX_get0_certificate(id.context->native_handle()); }

TEST_F(Identity, NewCertificateHasExactlyTheRequiredProperties) {
  std::time_t before = std::time(nullptr);
  TlsIdentity id = tls_identity();
  std::time_t after = std::time(nullptr);
  X509* cert = certificate_of(id);
  ASSERT_NE(cert, nullptr);

  EVP_PKEY* key = X509_get0_pubkey(cert);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  char group[64] = {};
  std::size_t group_size = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &group_size), 1);
  EXPECT_STREQ(group, "prime256v1");

  X509_NAME* subject = X509_get_subject_name(cert);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)),
            "Corvane Receiver");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_FALSE(BN_is_zero(serial));
  EXPECT_LE(BN_num_bytes(serial), 20);
  BN_free(serial);

  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days, 7300);
  EXPECT_EQ(seconds, 300);
  std::time_t not_before = time_of(X509_get0_notBefore(cert));
  EXPECT_GE(not_before, before - 300);
  EXPECT_LE(not_before, after - 300);

  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert, key), 1);  // self-signed with its own key
  EXPECT_EQ(X509_get_ext_count(cert), 0);

  EXPECT_TRUE(is_token_text(id.fingerprint));
  EXPECT_EQ(id.fingerprint, sha256_hex(der_of(cert)));

  SSL_CTX* native = id.context->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_NONE);
  EXPECT_EQ(X509_check_private_key(cert, SSL_CTX_get0_privatekey(native)), 1);
}

TEST_F(Identity, WithoutAStoreEveryCallMakesANewIdentity) {
  TlsIdentity a = tls_identity();
  TlsIdentity b = tls_identity();
  EXPECT_NE(a.fingerprint, b.fingerprint);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(certificate_of(a)), X509_get0_serialNumber(certificate_of(b))), 0);
}

// Completes a TLS handshake in memory against the server context and returns the pin of the
// certificate the client saw, or "" when the handshake failed.
std::string handshake_pin(const TlsIdentity& id, const std::function<void(SSL_CTX*)>& client_setup = {}) {
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
  if (client_setup) client_setup(client_ctx);
  SSL* server = SSL_new(id.context->native_handle());
  SSL* client = SSL_new(client_ctx);
  BIO* server_bio = nullptr;
  BIO* client_bio = nullptr;
  BIO_new_bio_pair(&server_bio, 0, &client_bio, 0);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  bool done = false;
  for (int round = 0; round < 50 && !done; ++round) {
    int c = SSL_do_handshake(client);
    int s = SSL_do_handshake(server);
    done = c == 1 && s == 1;
    if ((c != 1 && SSL_get_error(client, c) != SSL_ERROR_WANT_READ) ||
        (s != 1 && SSL_get_error(server, s) != SSL_ERROR_WANT_READ)) {
      break;
    }
  }
  std::string pin;
  if (done) {
    X509* peer = SSL_get1_peer_certificate(client);
    if (peer != nullptr) pin = sha256_hex(der_of(peer));
    X509_free(peer);
    EXPECT_GE(SSL_version(client), TLS1_2_VERSION);
  }
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  return pin;
}

TEST_F(Identity, ServerContextPresentsThePinnedCertificateWithoutAskingForOne) {
  TlsIdentity id = tls_identity();
  EXPECT_EQ(handshake_pin(id), id.fingerprint);
}

TEST_F(Identity, Tls12OffersOnlyForwardSecretAeadSuites) {
  TlsIdentity id = tls_identity();
  const struct {
    const char* suite;
    bool accepted;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},  {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},  {"ECDHE-ECDSA-AES128-SHA", false},
      {"ECDHE-ECDSA-AES256-SHA", false},        {"ECDHE-ECDSA-AES128-SHA256", false},
      {"ECDHE-ECDSA-AES256-SHA384", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    const std::string pin = handshake_pin(id, [&](SSL_CTX* client) {
      SSL_CTX_set_max_proto_version(client, TLS1_2_VERSION);
      ASSERT_EQ(SSL_CTX_set_cipher_list(client, c.suite), 1);
    });
    EXPECT_EQ(!pin.empty(), c.accepted);
  }
  EXPECT_EQ(handshake_pin(id, [](SSL_CTX* client) { SSL_CTX_set_max_proto_version(client, TLS1_2_VERSION); }),
            id.fingerprint);  // a TLS 1.2 client's defaults
}

TEST_F(Identity, IsSavedOnceAndTheSameAcrossLoadsOfOneStore) {
  std::string fingerprint;
  {
    PairingStore store(data_.path());
    TlsIdentity id = tls_identity(&store);
    fingerprint = id.fingerprint;
    const json::Value* tls = store.value().find("tls");
    ASSERT_TRUE(tls != nullptr && tls->is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : tls->as_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"cert", "key"}));
    const std::string& key_pem = tls->find("key")->as_string();
    EXPECT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);  // unencrypted PKCS#8
    BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_check_private_key(certificate_of(id), key), 1);
    EVP_PKEY_free(key);
    EXPECT_EQ(tls->find("cert")->as_string().rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  }
  fs::path file = data_ / "pairing-identity.json";
  EXPECT_EQ(mode_of(file), 0600u);
  std::string saved = read_bytes(file);
  EXPECT_EQ(saved.rfind(R"({"v":1,"port":0,"phone":null,"tls":{"cert":"-----BEGIN CERTIFICATE-----\n)", 0), 0u);

  for (int run = 0; run < 2; ++run) {
    PairingStore store(data_.path());
    TlsIdentity id = tls_identity(&store);
    EXPECT_EQ(id.fingerprint, fingerprint);
    EXPECT_EQ(handshake_pin(id), fingerprint);
    EXPECT_EQ(read_bytes(file), saved);  // never renewed, never rewritten
  }
}

TEST_F(Identity, KeyIsLoadedFromMemoryAndLeftoversOfEarlierRunsAreRemoved) {
  // What a run of an earlier version left when it died while loading the key through files.
  fs::create_directory(temp_ / "corvane-tls-Ab12Cd");
  std::ofstream(temp_ / "corvane-tls-Ab12Cd/key.pem") << "-----BEGIN PRIVATE KEY-----\n";
  PairingStore store(data_.path());
  std::vector<std::string> events = testing::directory_events(temp_.path(), [&] {
    TlsIdentity id = tls_identity(&store);
    EXPECT_EQ(handshake_pin(id), id.fingerprint);
  });
  EXPECT_EQ(events, std::vector<std::string>{"delete corvane-tls-Ab12Cd"});
  // The key is in the pairing store and nowhere else; no temporary folder is needed at all.
  EXPECT_EQ(names_in(data_.path()), std::vector<std::string>{"pairing-identity.json"});
  ::setenv("TMPDIR", (temp_ / "missing").c_str(), 1);
  PairingStore fresh(data_ / "other");
  TlsIdentity id = tls_identity(&fresh);
  EXPECT_EQ(handshake_pin(id), id.fingerprint);
  ::setenv("TMPDIR", temp_.path().c_str(), 1);
}

TEST_F(Identity, UnusableSavedIdentityStopsAndLeavesTheFile) {
  PairingStore donor_a(data_.path());
  tls_identity(&donor_a);
  const json::Value tls = *donor_a.value().find("tls");
  const std::string cert = tls.find("cert")->as_string();
  const std::string key = tls.find("key")->as_string();
  PairingStore donor_b(data_ / "other");
  tls_identity(&donor_b);
  const std::string other_key = donor_b.value().find("tls")->find("key")->as_string();

  const std::vector<json::Value> broken = {
      json::Object{},
      json::Object{{"cert", cert}},
      json::Object{{"key", key}},
      json::Object{{"cert", 1}, {"key", key}},
      json::Object{{"cert", cert}, {"key", nullptr}},
      json::Object{{"cert", "not a certificate"}, {"key", key}},
      json::Object{{"cert", cert}, {"key", "not a key"}},
      json::Object{{"cert", cert}, {"key", other_key}},  // a key that does not match
      json::Object{{"cert", cert.substr(0, cert.size() / 2)}, {"key", key}},
      json::Object{{"cert", cert}, {"key", key.substr(0, key.size() - 40)}},
      json::Object{{"cert", "\xc3\xa9" + cert}, {"key", key}},
  };
  int n = 0;
  for (const auto& value : broken) {
    fs::path dir = data_ / ("case" + std::to_string(n++));
    fs::create_directory(dir);
    json::Object file{{"v", 1}, {"port", 0}, {"phone", nullptr}, {"tls", value}};
    write_bytes(dir / "pairing-identity.json", json::compact_ascii(file));
    const std::string before = read_bytes(dir / "pairing-identity.json");
    PairingStore store(dir);
    try {
      tls_identity(&store);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Saved receiver identity is invalid; refusing to replace it");
    }
    EXPECT_EQ(read_bytes(dir / "pairing-identity.json"), before);
    EXPECT_TRUE(names_in(temp_.path()).empty());
  }
}

// A saved key under a passphrase cannot be used: start-up must stop, not ask on the terminal for
// a passphrase (the library's default when nothing else is set) and wait for whoever answers.
TEST_F(Identity, EncryptedSavedKeyIsRefusedWithoutAskingForAPassphrase) {
  PairingStore donor(data_.path());
  tls_identity(&donor);
  const json::Value tls = *donor.value().find("tls");
  const std::string key_pem = tls.find("key")->as_string();
  BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(key, nullptr);
  const std::string passphrase = "correct horse battery";
  BIO* out = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), passphrase.data(),
                                          static_cast<int>(passphrase.size()), nullptr, nullptr),
            1);
  EVP_PKEY_free(key);
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  const std::string encrypted(data, static_cast<std::size_t>(size));
  BIO_free(out);
  ASSERT_EQ(encrypted.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);

  fs::path dir = data_ / "encrypted";
  fs::create_directory(dir);
  write_bytes(dir / "pairing-identity.json",
              json::compact_ascii(json::Object{{"v", 1}, {"port", 0}, {"phone", nullptr},
                                               {"tls", json::Object{{"cert", tls.find("cert")->as_string()},
                                                                    {"key", encrypted}}}}));
  const std::string before = read_bytes(dir / "pairing-identity.json");

  // The child has no controlling terminal, so a prompt would go to its standard error and the
  // answer come from its standard input; the right passphrase is typed in advance, so a child that
  // asks neither hangs nor fails to load.
  int input[2], output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setsid();
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::dup2(output[1], 2);
    for (int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
    int status = 3;
    try {
      PairingStore store(dir);
      tls_identity(&store);
      status = 1;  // loaded with the typed passphrase
    } catch (const ValueError& e) {
      status = std::string(e.what()) == "Saved receiver identity is invalid; refusing to replace it" ? 0 : 2;
    } catch (...) {
      status = 2;
    }
    ::_exit(status);
  }
  ::close(input[0]);
  ::close(output[1]);
  const std::string typed = passphrase + "\n";
  ASSERT_EQ(::write(input[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(input[1]);
  std::string shown;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(output[0], buffer, sizeof(buffer))) > 0) shown.append(buffer, static_cast<std::size_t>(n));
  ::close(output[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: loaded with a typed passphrase, 2: another failure";
  EXPECT_EQ(shown, "");
  EXPECT_EQ(read_bytes(dir / "pairing-identity.json"), before);
}

TEST_F(Identity, NothingSecretIsPrintedOrCarriedInFailures) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  PairingStore store(data_.path());
  TlsIdentity id = tls_identity(&store);
  PairingStore again(data_.path());
  tls_identity(&again);
  std::string reconnect = store.remember("0f8fad5b-d9cb-469f-a165-70867728950e");
  store.accepts("0f8fad5b-d9cb-469f-a165-70867728950e", reconnect);
  store.accepts("0f8fad5b-d9cb-469f-a165-70867728950e", "wrong");
  Invitation invitation("192.168.1.2", 8765, id.fingerprint);
  invitation.renew();
  invitation.redeem("wrong");
  std::string one_time = invitation.token;
  invitation.redeem(one_time);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");

  // A failing load names neither the key nor the token.
  const std::string key = store.value().find("tls")->find("key")->as_string();
  fs::path dir = data_ / "broken";
  fs::create_directory(dir);
  write_bytes(dir / "pairing-identity.json",
              json::compact_ascii(json::Object{{"v", 1}, {"port", 0}, {"phone", nullptr},
                                               {"tls", json::Object{{"cert", "x"}, {"key", key}}}}));
  PairingStore broken(dir);
  try {
    tls_identity(&broken);
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    std::string what = e.what();
    EXPECT_EQ(what.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(what.find(key.substr(30, 20)), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane

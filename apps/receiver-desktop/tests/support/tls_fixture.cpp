#include "support/tls_fixture.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "receiver/base/crypto.hpp"
#include "receiver/link/websocket.hpp"

namespace corvane::testing {

namespace {
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}
}  // namespace

TestIdentity test_identity() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("key generation failed");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -300);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test Receiver"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) <= 0) throw std::runtime_error("signing failed");

  BIO* cert_bio = BIO_new(BIO_s_mem());
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::string cert_pem = bio_text(cert_bio), key_pem = bio_text(key_bio);
  BIO_free(cert_bio);
  BIO_free(key_bio);

  unsigned char* der = nullptr;
  int size = i2d_X509(cert, &der);
  TestIdentity id;
  id.fingerprint = sha256_hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);

  namespace ssl = boost::asio::ssl;
  id.context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(id.context->native_handle(), TLS1_2_VERSION);
  id.context->use_certificate_chain(boost::asio::buffer(cert_pem));
  id.context->use_private_key(boost::asio::buffer(key_pem), ssl::context::pem);
  return id;
}

}  // namespace corvane::testing

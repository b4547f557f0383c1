// Throwaway TLS identities for tests: a self-signed server identity for the transport, and a test
// certificate authority that issues server certificates for 127.0.0.1.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace corvane::testing {

struct TestIdentity {
  std::shared_ptr<boost::asio::ssl::context> context;  // TLS server context
  std::string fingerprint;                             // SHA-256 of the certificate's DER, hex
};

// A fresh P-256 key with a self-signed certificate, built in memory.
TestIdentity test_identity();

// A P-256 certificate authority made in memory. Its server certificates name IP 127.0.0.1 and DNS
// localhost as subject-alternative names and are for server authentication only.
class TestCa {
 public:
  explicit TestCa(const std::string& name = "Corvane Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The authority's certificate, PEM.
  const std::string& pem() const { return pem_; }
  // Writes pem() to `path`.
  void write_pem(const std::filesystem::path& path) const;
  // A TLS server context (TLS 1.2 and later) with a fresh key and a certificate this CA signed.
  std::shared_ptr<boost::asio::ssl::context> server_context() const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string pem_;
};

}  // namespace corvane::testing

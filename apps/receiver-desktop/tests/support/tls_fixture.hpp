// A throwaway self-signed TLS server identity for tests of the transport.
#pragma once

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

}  // namespace corvane::testing

#include "receiver/base/tls_library.hpp"

#include <openssl/crypto.h>

namespace corvane {

// Marks the configuration as loaded, with nothing in it, before anything asks OpenSSL to load it:
// its object and provider lookups ask for it on their own. A failure here is OpenSSL failing to
// start at all, which the first TLS or crypto call then reports in its own words.
void prepare_tls_library() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

}  // namespace corvane

#include "receiver/base/tls_library.hpp"

namespace corvane {

// OpenSSL loads the system's configuration on its first use.
void prepare_tls_library() {}

}  // namespace corvane

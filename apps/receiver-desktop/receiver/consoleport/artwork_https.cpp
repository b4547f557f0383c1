// The icon lookup's default request: the receiver's HTTPS client. Kept apart from artwork.cpp so
// that the pure core (and the fuzz build that links only it) does not depend on libcurl.
#include "receiver/https/https.hpp"
#include "receiver/consoleport/artwork.hpp"

namespace corvane {

IconLookup::IconLookup() : IconLookup(request_json, steady) {}

}  // namespace corvane

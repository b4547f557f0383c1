// How the process's TLS library is set up before its first use.
#pragma once

namespace corvane {

// Called once at the start of main, before any TLS or crypto call. On Linux OpenSSL reads the
// system's configuration as it always does (root's file, the distribution's policy). On Windows
// there is no system configuration and OpenSSL would look for one in a folder of the user's drive
// and wherever the environment points it: a file there could load code into the receiver or weaken
// its TLS, so none is read and the receiver's own TLS settings are all there is.
void prepare_tls_library();

}  // namespace corvane

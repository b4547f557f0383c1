// The Wi-Fi addresses the window offers for "Restart here".
#pragma once

#include <string>
#include <vector>

namespace corvane {

// Every address of every network interface of this machine, as text, in the order the system
// lists them.
std::vector<std::string> interface_addresses();

// The private IPv4 addresses among `addresses` (through private_ipv4, so in canonical form), in
// their order, each once. Everything else (IPv6, public, loopback, unparsable) is skipped.
std::vector<std::string> wifi_addresses(const std::vector<std::string>& addresses);

}  // namespace corvane

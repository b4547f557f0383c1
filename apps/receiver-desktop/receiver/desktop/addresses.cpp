/*
 * Gathers the machine's addresses as text and, as a separate step, narrows any such list to
 * distinct private IPv4 ones, so the filter does not depend on the network interfaces.
 */
#include "receiver/desktop/addresses.hpp"

#include <algorithm>

#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>

#include "receiver/base/errors.hpp"
#include "receiver/pairing/pairing.hpp"

namespace corvane {

std::vector<std::string> interface_addresses() {
  std::vector<std::string> all;
  for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
    for (const QNetworkAddressEntry& entry : interface.addressEntries()) all.push_back(entry.ip().toString().toStdString());
  }
  return all;
}

std::vector<std::string> wifi_addresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> listed;
  for (const std::string& text : addresses) {
    std::string address;
    try {
      address = private_ipv4(text);
    } catch (const ValueError&) {
      continue;  // not IPv4, or not in a private range
    }
    // Compared in the form private_ipv4 returned, not as given; the linear search keeps the first
    // occurrence and the input order.
    if (std::find(listed.begin(), listed.end(), address) == listed.end()) listed.push_back(address);
  }
  return listed;
}

}  // namespace corvane

// Arbitrary bytes opened as datagrams from the phone under a fixed key, the way the endpoint opens
// them: each input is split into datagrams at the byte 0x1E and all go through one receiver-side
// cipher, so counter rules meet real state. The only allowed failures are the datagram's own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "receiver/base/json.hpp"
#include "receiver/link/udp_crypto.hpp"

namespace {

using namespace corvane;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

const std::string& key() {
  static const std::string k(32, '\x5a');
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  DatagramCipher receiver(key(), DatagramCipher::Side::receiver);
  while (true) {
    const std::size_t cut = rest.find('\x1e');
    const std::string_view datagram = rest.substr(0, cut);
    const std::uint64_t before = receiver.received();
    try {
      const std::string plaintext = receiver.open(datagram);
      // Authentic: the counter rose to this datagram's, and the plaintext has the sealed size.
      const DatagramHeader header = read_header(datagram);
      check(header.direction == kPhoneToReceiver && header.counter > before);
      check(receiver.received() == header.counter);
      check(plaintext.size() + kMinDatagram == datagram.size());
      try {
        json::load_json(plaintext);
      } catch (const ValueError&) {
      }
    } catch (const DatagramError& e) {
      const std::string_view what = e.what();
      check(what == kDatagramSize || what == kDatagramReplay || what == kDatagramForged);
      check(receiver.received() == before);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return 0;
}

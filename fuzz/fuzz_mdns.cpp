// A multicast-DNS datagram from anyone on the network, read for the server's name
// and for a second name the input picks, so the fuzzer can aim at other owners.
#include <span>

#include "discovery/mdns.hpp"
#include "fuzz_check.hpp"
#include "base/build_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > olvio::MDNS_RECEIVE_BYTES) return -1;  // the receive buffer cuts anything longer
  const std::span<const std::uint8_t> datagram(data, size);
  (void)olvio::parse_mdns_answer(datagram, olvio::MDNS_NAME);
  // The byte after the header says how long a name to take from the datagram's end.
  if (size > 12) {
    const std::size_t length = std::min<std::size_t>(data[12] & 0x3F, size - 13);
    (void)olvio::parse_mdns_answer(datagram, olvio::fuzz::as_text(data + size - length, length));
  }
  return 0;
}

// The cloud's answer to "where is the organisation's server": an address, or a
// line of text for the failure card.
#include <variant>

#include "discovery/cloud.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer = olvio::read_cloud_answer(olvio::fuzz::as_text(data, size));
  if (const auto* ip = std::get_if<olvio::Ipv4>(&answer)) {
    FUZZ_CHECK(olvio::parse_ipv4_strict(olvio::format_ipv4(*ip)) == *ip);
  } else {
    FUZZ_CHECK(!std::get<std::string>(answer).empty());
  }
  return 0;
}

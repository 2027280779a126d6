// cliente.json as found on disk: whatever it holds, what the client writes back
// reads again as the same settings.
#include "config/config.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const olvio::Config config = olvio::parse_config(olvio::fuzz::as_text(data, size));
  const std::string written = olvio::serialize_config(config);
  FUZZ_CHECK(olvio::parse_config(written) == config);
  FUZZ_CHECK(olvio::serialize_config(olvio::parse_config(written)) == written);
  return 0;
}

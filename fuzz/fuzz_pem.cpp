// The built-in CA's PEM reader: any text, never a crash; a success is the strict
// decoding of the non-"-----" lines joined.
#include "fuzz_check.hpp"
#include "base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto der = olvio::decode_embedded_pem(olvio::fuzz::as_text(data, size));
  if (der) {
    FUZZ_CHECK(der->size() <= size);
  }
  return 0;
}

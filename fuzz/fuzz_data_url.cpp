// The payload of a page's "saveFile" data URL: strict base64 after the first comma.
#include "fuzz_check.hpp"
#include "janela/desktop.hpp"
#include "base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = olvio::fuzz::as_text(data, size);
  const auto bytes = olvio::data_url_bytes(url);
  if (bytes) {
    const std::size_t comma = url.find(',');
    const std::size_t payload = comma == std::string_view::npos ? size : size - comma - 1;
    FUZZ_CHECK(payload % 4 == 0 && bytes->size() <= payload / 4 * 3);
    // A header before the comma never changes the bytes.
    FUZZ_CHECK(olvio::data_url_bytes(std::string("data:x;base64,") + std::string(url.substr(url.size() - payload))) ==
               bytes);
  }
  return 0;
}

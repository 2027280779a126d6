// The cloud's version document, and the version comparison applied to what it
// offers.
#include <algorithm>
#include <cctype>

#include "atualizacao/update.hpp"
#include "fuzz_check.hpp"
#include "base/build_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = olvio::fuzz::as_text(data, size);
  if (const auto offer = olvio::read_version_document(text)) {
    (void)olvio::is_newer_version(offer->version);
    if (offer->sha256)
      FUZZ_CHECK(std::none_of(offer->sha256->begin(), offer->sha256->end(),
                              [](char c) { return c >= 'A' && c <= 'Z'; }));
  }
  // The input as a version string: more pieces after a newer version keep it newer.
  FUZZ_CHECK(!olvio::is_newer_version(olvio::APP_VERSION));
  if (olvio::is_newer_version(text)) {
    FUZZ_CHECK(olvio::is_newer_version(std::string(text) + ".0"));
    FUZZ_CHECK(olvio::is_newer_version(std::string(text) + "." + std::string(text)));
  }
  return 0;
}

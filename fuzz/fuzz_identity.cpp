// The server's answer to the identity challenge: two input bytes give the status,
// the rest is the body. The seeds hold a real signature over CHALLENGE, so the
// fuzzer starts from an answer that proves a key.
#include <algorithm>

#include "discovery/probe.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr std::string_view CHALLENGE = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  olvio::HttpResponse response;
  response.status = (data[0] << 8 | data[1]) % 1000;
  response.body = std::string(olvio::fuzz::as_text(data + 2, size - 2));
  const auto fingerprint = olvio::proven_fingerprint(response, CHALLENGE);
  if (fingerprint) {
    FUZZ_CHECK(response.status < 400);
    FUZZ_CHECK(fingerprint->size() == 64 && std::all_of(fingerprint->begin(), fingerprint->end(), [](char c) {
                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
               }));
  }
  return 0;
}

// A restaurant server's HTTP response, fed to the server agent's reader the way
// libcurl feeds it: the head line by line, the body in pieces. Byte 0 sets the size
// of a piece, byte 1 the body limit (small, so the cut is reached); the rest is the
// response as on the wire, with the body as it arrives after transfer decoding.
#include <string>

#include "fuzz_check.hpp"
#include "tls/response_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  const std::size_t piece = 1 + std::size_t{data[0]} * 16;
  olvio::ResponseReader reader;
  reader.limit = (1 + std::size_t{data[1]}) * 256;
  std::string_view rest = olvio::fuzz::as_text(data + 2, size - 2);

  bool stopped = false;
  while (!rest.empty() && !reader.head_complete && !stopped) {
    const std::size_t end = rest.find('\n');
    const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
    stopped = !olvio::read_head_line(reader, rest.substr(0, length));
    rest.remove_prefix(length);
  }
  FUZZ_CHECK(reader.status >= 0 && reader.status <= 999);  // "HTTP/1.1 018" reads as 18
  FUZZ_CHECK(!reader.head_complete || reader.status >= 200);
  if (!reader.head_complete) return 0;

  const std::string_view sent = stopped ? std::string_view() : rest;
  for (std::string_view left = sent; !left.empty() && !stopped;) {
    const std::string_view next = left.substr(0, piece);
    stopped = !olvio::read_body_piece(reader, next);
    left.remove_prefix(next.size());
  }
  FUZZ_CHECK(!stopped || reader.cut || reader.decode_error);
  FUZZ_CHECK(reader.body.size() <= reader.limit);

  const bool brotli = reader.brotli != nullptr;
  const auto body = olvio::finish_body(reader, std::nullopt);
  if (!brotli) {
    // Bytes that are not encoded come out as they went in, up to the limit.
    FUZZ_CHECK(body && *body == sent.substr(0, reader.limit));
    FUZZ_CHECK(reader.cut == (sent.size() > reader.limit));
  } else if (!body) {
    FUZZ_CHECK(body.error().starts_with("dados ") && body.error().find("Brotli") != std::string::npos);
  }
  return 0;
}

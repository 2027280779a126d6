#include "tls/response_reader.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "base/text.hpp"

namespace olvio {

struct BrotliStream {
  BrotliDecoderState* state = nullptr;
  bool received = false;  // some body bytes have gone in
  bool finished = false;  // the stream's last block has come out
  explicit BrotliStream(BrotliDecoderState* made) : state(made) {}
  BrotliStream(const BrotliStream&) = delete;
  BrotliStream& operator=(const BrotliStream&) = delete;
  ~BrotliStream() { BrotliDecoderDestroyInstance(state); }
};

void BrotliStreamCleanup::operator()(BrotliStream* stream) const { delete stream; }

namespace {

constexpr std::size_t DECODE_STEP = 256 * 1024;

std::string_view trim(std::string_view text) {
  constexpr std::string_view WHITE_SPACE = " \t\r\n";
  const auto first = text.find_first_not_of(WHITE_SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(WHITE_SPACE) - first + 1);
}

}  // namespace

bool read_head_line(ResponseReader& reader, std::string_view line) {
  // Trailers of a chunked body come through here too; they are not part of the head.
  // An empty text (libcurl never hands one over) is no line at all.
  if (reader.head_complete || line.empty()) return true;

  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx head before it is forgotten.
    reader.headers.clear();
    reader.status = 0;
    if (const auto space = line.find(' '); space != std::string_view::npos && line.size() >= space + 4) {
      const std::string_view code = line.substr(space + 1, 3);
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        reader.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    }
    return true;
  }
  if (line == "\r\n" || line == "\n") {
    if (reader.status < 200) return true;
    reader.head_complete = true;
    const auto encoding = find_header(reader.headers, "Content-Encoding");
    if (encoding && equal_ignoring_ascii_case(trim(*encoding), "br")) {
      BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      if (!state) {
        reader.decode_error = "BrotliDecoderCreateInstance falhou";
        return false;
      }
      reader.brotli.reset(new BrotliStream(state));
      // The decoded size is unknown, so room for the largest body keeps the string
      // from being copied as it grows; pages never written cost no memory.
      reader.body.reserve(reader.limit);
    } else if (const auto announced = find_header(reader.headers, "Content-Length")) {
      // Room for the whole body at once, so a large one is not copied each time the
      // string grows. Untouched capacity costs no memory until bytes arrive.
      std::size_t bytes = 0;
      const std::string_view digits = trim(*announced);
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
      if (error == std::errc() && end == digits.data() + digits.size()) reader.body.reserve(std::min(bytes, reader.limit));
    }
    return true;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !reader.headers.empty()) {
    // RFC 9112 §5.2 obsolete line folding: a continuation of the previous value.
    reader.headers.back().second += ' ';
    reader.headers.back().second += trim(line);
    return true;
  }
  if (const auto colon = line.find(':'); colon != std::string_view::npos)
    reader.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  return true;
}

bool read_body_piece(ResponseReader& reader, std::string_view bytes) {
  if (bytes.empty()) return true;
  std::string& body = reader.body;

  if (!reader.brotli) {
    const std::size_t room = reader.limit - body.size();
    if (bytes.size() > room) {
      body.append(bytes.substr(0, room));
      reader.cut = true;
      return false;
    }
    body.append(bytes);
    return true;
  }

  BrotliStream& brotli = *reader.brotli;
  brotli.received = true;
  if (brotli.finished) {
    reader.decode_error = "dados depois do fim do fluxo Brotli";
    return false;
  }
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t available_in = bytes.size();
  for (;;) {
    if (body.size() == reader.limit) {
      reader.cut = true;
      return false;
    }
    const std::size_t before = body.size();
    BrotliDecoderResult result;
    // The decoder writes straight into the string's new room, which is never zeroed first.
    body.resize_and_overwrite(std::min(reader.limit, before + DECODE_STEP), [&](char* out, std::size_t room) {
      std::size_t available_out = room - before;
      auto* next_out = reinterpret_cast<std::uint8_t*>(out + before);
      result = BrotliDecoderDecompressStream(brotli.state, &available_in, &next_in, &available_out, &next_out, nullptr);
      return room - available_out;
    });
    switch (result) {
      case BROTLI_DECODER_RESULT_ERROR:
        reader.decode_error = std::string("dados Brotli inválidos: ") +
                              BrotliDecoderErrorString(BrotliDecoderGetErrorCode(brotli.state));
        return false;
      case BROTLI_DECODER_RESULT_SUCCESS:
        brotli.finished = true;
        if (available_in > 0) {
          reader.decode_error = "dados depois do fim do fluxo Brotli";
          return false;
        }
        return true;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return true;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
    }
  }
}

std::expected<std::string, std::string> finish_body(ResponseReader& reader,
                                                    const std::optional<std::string>& transfer_error) {
  if (reader.decode_error) return std::unexpected(*reader.decode_error);
  if (transfer_error) return std::unexpected(*transfer_error);
  // No bytes at all under "br" (HEAD, 204, 304) is an empty body, not a broken stream.
  if (reader.brotli && reader.brotli->received && !reader.brotli->finished && !reader.cut)
    return std::unexpected(std::string("dados Brotli incompletos"));
  return std::move(reader.body);
}

}  // namespace olvio

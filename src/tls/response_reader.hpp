// The server agent's reader of one HTTP/1.1 response as libcurl hands it over: the
// head line by line, then the body piece by piece, all of it the server's to choose.
// The body follows read_body's rules: Brotli decoded when the final head says
// "Content-Encoding: br", cut at `limit` decoded bytes (a whole result, not an error).
//
//   ResponseReader reader;
//   read_head_line(reader, "HTTP/1.1 200 OK\r\n"); ...; read_head_line(reader, "\r\n");
//   read_body_piece(reader, bytes); ...    // stop feeding at the first false
//   auto body = finish_body(reader, transfer_error);
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tls/agent.hpp"

namespace olvio {

struct BrotliStream;  // response_reader.cpp
struct BrotliStreamCleanup {
  void operator()(BrotliStream* stream) const;
};

struct ResponseReader {
  std::size_t limit = MAX_BODY_BYTES;
  int status = 0;              // of the last status line; 0 when it had no three-digit code
  HeaderList headers;          // of the last head, as received, in order
  bool head_complete = false;  // a final (non-1xx) head has been read
  std::string body;            // decoded, at most `limit` bytes
  bool cut = false;            // the body reached `limit`
  std::optional<std::string> decode_error;
  std::unique_ptr<BrotliStream, BrotliStreamCleanup> brotli;  // set when the final head says br
};

// One line of the head, its line end included: a status line (which starts a new
// head, forgetting an interim 1xx one), a header field, an obsolete folded
// continuation, or the empty line that ends a head. Once the final head is complete,
// lines are trailers and are ignored. False: stop the transfer (decode_error says why).
bool read_head_line(ResponseReader& reader, std::string_view line);

// The next piece of the body. False: stop the transfer, because the body has reached
// `limit` (cut) or cannot be decoded (decode_error).
bool read_body_piece(ResponseReader& reader, std::string_view bytes);

// The body once the transfer has ended, taken out of the reader. `transfer_error`:
// why the transfer failed, unless only because the reader stopped it at `limit`. The
// error is the decoding error, else the transfer's, else "dados Brotli incompletos"
// for a Brotli stream that began but did not end before the transfer did.
std::expected<std::string, std::string> finish_body(ResponseReader& reader,
                                                    const std::optional<std::string>& transfer_error);

}  // namespace olvio

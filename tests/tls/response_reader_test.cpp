// The server agent's response reader on its own: heads and bodies as a server could
// send them, fed the way libcurl feeds them, line by line and piece by piece.
#include "tls/response_reader.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olvio {
namespace {

// Each line must be accepted, malformed ones included: read_head_line reports a bad head through
// status and head_complete, not through its result. The reader comes back by value so that a test
// can set its limit and go on with body pieces.
ResponseReader read_head(const std::vector<std::string>& lines) {
  ResponseReader reader;
  for (const std::string& line : lines) EXPECT_TRUE(read_head_line(reader, line)) << line;
  return reader;
}

const std::vector<std::string> OK_HEAD = {"HTTP/1.1 200 OK\r\n", "\r\n"};

TEST(ResponseReader, HeadLines) {
  struct Row {
    const char* what;
    std::vector<std::string> lines;
    int status;
    bool complete;
    HeaderList headers;
  };
  // A status line starts the head afresh after an interim one, so 100 then 201 leaves 201 and only
  // X-Final. After a final head the same kind of line is ignored: 200 stays although "HTTP/1.1 500
  // Oops" follows. With an unusable status line the fields are still collected, but status stays 0
  // and the blank line does not complete the head.
  const Row rows[] = {
      {"plain", {"HTTP/1.1 404 Not Found\r\n", "Content-Type:  text/html \r\n", "X-A:\r\n", "\r\n"}, 404, true,
       {{"Content-Type", "text/html"}, {"X-A", ""}}},
      {"interim head forgotten",
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "X-Final: 2\r\n", "\n"}, 201,
       true, {{"X-Final", "2"}}},
      {"obsolete folding", {"HTTP/1.1 200 OK\r\n", "X-A: one\r\n", " \t two \r\n", "\ttres\r\n", "\r\n"}, 200, true,
       {{"X-A", "one two tres"}}},
      {"no code, no head", {"HTTP/1.1 2x0 OK\r\n", "X-A: 1\r\n", "\r\n"}, 0, false, {{"X-A", "1"}}},
      {"short status line", {"HTTP/1.1 20\r\n", "\r\n"}, 0, false, {}},
      {"code without reason", {"HTTP/1.1 204", "\r\n"}, 204, true, {}},
      {"fold before any field, line without colon, empty text",
       {"HTTP/1.1 200 OK\r\n", " lost\r\n", "no colon\r\n", "", "X-B: b\r\n", "\r\n"}, 200, true, {{"X-B", "b"}}},
      {"trailers are not the head",
       {"HTTP/1.1 200 OK\r\n", "\r\n", "X-Trailer: t\r\n", "HTTP/1.1 500 Oops\r\n", "\r\n"}, 200, true, {}},
  };
  for (const Row& row : rows) {
    const ResponseReader reader = read_head(row.lines);
    EXPECT_EQ(reader.status, row.status) << row.what;
    EXPECT_EQ(reader.head_complete, row.complete) << row.what;
    EXPECT_EQ(reader.headers, row.headers) << row.what;
  }
}

TEST(ResponseReader, BodyStopsAtTheLimitAsAWholeResult) {
  // The length has twenty digits and does not fit in 64 bits, yet the head must still be read and
  // the limit alone decides where the body ends.
  ResponseReader reader = read_head({"HTTP/1.1 200 OK\r\n", "Content-Length: 99999999999999999999\r\n", "\r\n"});
  reader.limit = 5;
  EXPECT_TRUE(read_body_piece(reader, "abc"));
  EXPECT_TRUE(read_body_piece(reader, ""));
  // Three bytes are held and the limit is five, so "de" is kept, "f" is dropped and the false
  // result asks the caller to stop. The cut body still counts as a success in finish_body.
  EXPECT_FALSE(read_body_piece(reader, "def"));
  EXPECT_TRUE(reader.cut);
  EXPECT_EQ(finish_body(reader, std::nullopt).value_or("?"), "abcde");

  // A transfer that broke off is an error, whatever arrived before.
  ResponseReader broken = read_head(OK_HEAD);
  EXPECT_TRUE(read_body_piece(broken, "abc"));
  const auto body = finish_body(broken, "conexão perdida");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "conexão perdida");
}

std::string brotli(const std::string& text) {
  // The buffer starts at the largest size the encoder can need. size goes in as that capacity and
  // comes out as the length written, which the resize then trims to.
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(ResponseReader, BrotliBodies) {
  std::string text;
  for (int i = 0; text.size() < 300'000; ++i) text += "mesa " + std::to_string(i % 97) + ": pedido " + std::to_string(i) + "\n";
  const std::string packed = brotli(text);
  // Guards the table below: the text must shrink to under a quarter, so that a limit counted in
  // compressed bytes would behave differently from one counted in decoded bytes.
  ASSERT_LT(packed.size(), text.size() / 4);

  struct Row {
    const char* what;
    std::vector<std::string> pieces;
    std::size_t limit;
    std::string body;  // or the start of the error
    bool ok;
  };
  // The limit applies to decoded bytes, so 1000 gives exactly the first 1000 characters of the
  // text. Reaching it is a success, while a stream that merely ends early is an error.
  const Row rows[] = {
      {"whole, one piece", {packed}, MAX_BODY_BYTES, text, true},
      {"in small pieces", {packed.substr(0, 7), packed.substr(7, 1), packed.substr(8)}, MAX_BODY_BYTES, text, true},
      {"cut while decoding", {packed}, 1000, text.substr(0, 1000), true},
      {"no bytes at all (HEAD, 204, 304)", {}, MAX_BODY_BYTES, "", true},
      {"stream not finished", {packed.substr(0, packed.size() / 2)}, MAX_BODY_BYTES, "dados Brotli incompletos", false},
      {"more after the end", {packed + "x"}, MAX_BODY_BYTES, "dados depois do fim do fluxo Brotli", false},
      {"another piece after the end", {packed, "x"}, MAX_BODY_BYTES, "dados depois do fim do fluxo Brotli", false},
      {"not Brotli", {"isto não é brotli, é texto"}, MAX_BODY_BYTES, "dados Brotli inválidos: ", false},
  };
  for (const Row& row : rows) {
    ResponseReader reader;
    reader.limit = row.limit;
    // The coding name is in capitals with spaces around it, and must still be recognised as
    // Brotli.
    for (const char* line : {"HTTP/1.1 200 OK\r\n", "Content-Encoding:  BR \r\n", "\r\n"}) read_head_line(reader, line);
    // Feeding stops at the first refusal, as a transfer would. Whether that was a cut or bad data
    // only shows in finish_body.
    for (const std::string& piece : row.pieces)
      if (!read_body_piece(reader, piece)) break;
    const auto body = finish_body(reader, std::nullopt);
    ASSERT_EQ(body.has_value(), row.ok) << row.what << ": " << (body ? "" : body.error());
    // Comparing inside EXPECT_TRUE keeps a failure from printing 300 kB of text; the size is
    // reported instead.
    if (row.ok) EXPECT_TRUE(*body == row.body) << row.what << ": " << body->size() << " bytes";
    else EXPECT_TRUE(body.error().starts_with(row.body)) << row.what << ": " << body.error();
  }
}

}  // namespace
}  // namespace olvio

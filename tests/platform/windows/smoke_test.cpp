// Proves the Windows toolchain and the statically linked libraries work under Wine:
// libcurl over OpenSSL (with Brotli and zlib content decoding), Brotli, libpng.
// tests/platform/windows/smoke_test.py runs it inside a network namespace with an HTTPS peer on
// loopback and passes the peer's address and files in OLVIO_SMOKE_* variables.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/opensslv.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace {

// Puts the libraries through real work, compressing, decoding a picture and fetching over HTTPS,
// then gives Brotli, libpng and the certificate check an input they must refuse. Inputs come
// through env, which reports an empty variable like an unset one, so tests without their inputs
// skip. The HTTPS tests share https_get, which opens a new handle per request, and main keeps
// libcurl initialised around the whole run.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Gives 17360 bytes: 500 sentences of 34 or 35 bytes, as the number has one or two digits. The
// repetition is what lets the Brotli test demand less than a quarter of that size.
std::string sample_text() {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "Mesa " + std::to_string(i % 37) + ": feijoada, p\xc3\xa3o de queijo. ";
  return text;
}

TEST(WindowsLibraries, VersionsAreTheOnesBuilt) {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(curl->ssl_version, nullptr);
  EXPECT_EQ(std::string(curl->ssl_version).rfind("OpenSSL/3.", 0), 0u) << curl->ssl_version;
  EXPECT_NE(curl->features & CURL_VERSION_SSL, 0);
  EXPECT_NE(curl->features & CURL_VERSION_LIBZ, 0);
  EXPECT_NE(curl->features & CURL_VERSION_BROTLI, 0);
  // This is the header's version, where the check above asks the linked library. The next two
  // lines compare library and header directly.
  EXPECT_EQ(OPENSSL_VERSION_MAJOR, 3);
  EXPECT_EQ(std::string(zlibVersion()), ZLIB_VERSION);
  EXPECT_EQ(png_access_version_number(), static_cast<png_uint_32>(PNG_LIBPNG_VER));
}

TEST(WindowsLibraries, BrotliRoundTripAndTruncation) {
  const std::string text = sample_text();
  std::vector<uint8_t> compressed(BrotliEncoderMaxCompressedSize(text.size()));
  size_t compressed_size = compressed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &compressed_size,
                                    compressed.data()));
  EXPECT_LT(compressed_size, text.size() / 4);

  std::string decoded(text.size(), '\0');
  size_t decoded_size = decoded.size();
  ASSERT_EQ(BrotliDecoderDecompress(compressed_size, compressed.data(), &decoded_size,
                                    reinterpret_cast<uint8_t*>(decoded.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  decoded.resize(decoded_size);
  EXPECT_EQ(decoded, text);

  // The call above replaced the capacity with the decoded length. Half a stream must not count as
  // success, even if some bytes come out.
  decoded_size = text.size();
  EXPECT_NE(BrotliDecoderDecompress(compressed_size / 2, compressed.data(), &decoded_size,
                                    reinterpret_cast<uint8_t*>(decoded.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
}

TEST(WindowsLibraries, PngFileDecodes) {
  const auto path = env("OLVIO_SMOKE_PNG");
  const auto size = env("OLVIO_SMOKE_PNG_SIZE");  // "WIDTHxHEIGHT", read from the file's header
  if (!path || !size) GTEST_SKIP() << "OLVIO_SMOKE_PNG and OLVIO_SMOKE_PNG_SIZE not set";
  const std::string bytes = olvio::test::read_text(*path);
  ASSERT_FALSE(bytes.empty()) << *path;

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) << image.message;
  // The format has to be set between the two read calls, because PNG_IMAGE_SIZE depends on it:
  // four bytes a pixel here, so a 10x10 picture needs 400.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
  EXPECT_EQ(std::to_string(image.width) + "x" + std::to_string(image.height), *size);
  bool any_opaque = false;
  // Alpha is the fourth byte of each pixel, at 3, 7, 11 and so on. The buffer starts as zeros, so
  // a read that wrote nothing fails here.
  for (size_t i = 3; i < pixels.size(); i += 4) any_opaque = any_opaque || pixels[i] == 255;
  EXPECT_TRUE(any_opaque);

  png_image damaged{};
  damaged.version = PNG_IMAGE_VERSION;
  // Twenty bytes hold the 8-byte signature, the first chunk's length and type, and the width, so
  // the header breaks off before the height.
  EXPECT_FALSE(png_image_begin_read_from_memory(&damaged, bytes.data(), 20));
  png_image_free(&damaged);
}

struct Response {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl calls this for each piece of the body, which has no terminating null. Returning a count
// other than size * count would abort the transfer.
size_t append(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// libcurl fills response.body through a pointer, so response must outlive the transfer. Peer
// verification stays at libcurl's default, which is on, with ca_file as the bundle.
Response https_get(const std::string& url, const std::string& ca_file) {
  Response response;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {CURLE_FAILED_INIT, 0, {}};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every encoding this libcurl decodes
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  response.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_easy_cleanup(curl);
  return response;
}

class HttpsPeer : public testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests dereference
  // the optionals without checking them.
  void SetUp() override {
    base_ = env("OLVIO_SMOKE_URL");
    ca_ = env("OLVIO_SMOKE_CA");
    foreign_ca_ = env("OLVIO_SMOKE_FOREIGN_CA");
    const auto expected = env("OLVIO_SMOKE_EXPECTED");
    if (!base_ || !ca_ || !foreign_ca_ || !expected) GTEST_SKIP() << "no HTTPS peer (OLVIO_SMOKE_*)";
    expected_ = olvio::test::read_text(*expected);
    // An empty file would let an empty body pass for a decoded one.
    ASSERT_FALSE(expected_.empty());
  }
  std::optional<std::string> base_, ca_, foreign_ca_;
  std::string expected_;
};

TEST_F(HttpsPeer, DecodesBrotliAndGzipBodies) {
  for (const char* encoding : {"br", "gzip"}) {
    SCOPED_TRACE(encoding);
    const Response response = https_get(*base_ + "/enc/" + encoding, *ca_);
    ASSERT_EQ(response.result, CURLE_OK) << curl_easy_strerror(response.result);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, expected_);
  }
}

TEST_F(HttpsPeer, RefusesAPeerOfAnotherCa) {
  // The handshake fails before the request is sent, so no body can arrive.
  const Response response = https_get(*base_ + "/api/ping", *foreign_ca_);
  EXPECT_EQ(response.result, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(response.result);
  EXPECT_TRUE(response.body.empty());
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  curl_global_cleanup();
  return result;
}

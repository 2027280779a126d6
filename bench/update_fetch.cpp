// One update download as the update worker makes it: a cloud agent with the
// download's limits, the GET of the build read through MAX_DOWNLOAD_BYTES + 1, the
// size check, and the SHA-256 compared with the published digest. update.cpp's
// download_build and attempt_update put the same public pieces together.
// bench/update_bench.py times this whole process against curl | sha256sum.
//
//   olvio_update_fetch URL CA_FILE EXPECTED_SHA256
// Prints one JSON line: {"download_ms", "hash_ms", "total_ms", "bytes"}; exit 1 when
// the download fails or the digest differs.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tls/cloud_agent.hpp"
#include "atualizacao/update.hpp"
#include "base/sha256.hpp"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  if (argc != 4) {
    std::fprintf(stderr, "usage: olvio_update_fetch URL CA_FILE EXPECTED_SHA256\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  const auto start = Clock::now();
  auto agent = olvio::create_cloud_agent(olvio::DOWNLOAD_TIMEOUT, argv[2]);
  if (!agent) {
    std::fprintf(stderr, "agent: %s\n", agent.error().c_str());
    return 1;
  }
  auto body = olvio::cloud_get(*agent, argv[1], olvio::MAX_DOWNLOAD_BYTES + 1);
  if (!body || body->size() > olvio::MAX_DOWNLOAD_BYTES) {
    std::fprintf(stderr, "download: %s\n", body ? "too large" : body.error().text.c_str());
    return 1;
  }
  const auto downloaded = Clock::now();
  const std::string digest = olvio::sha256_hex(*body);
  const auto hashed = Clock::now();
  if (digest != argv[3]) {
    std::fprintf(stderr, "SHA-256 %s, expected %s\n", digest.c_str(), argv[3]);
    return 1;
  }
  std::printf("{\"download_ms\": %.3f, \"hash_ms\": %.3f, \"total_ms\": %.3f, \"bytes\": %zu}\n", ms(start, downloaded),
              ms(downloaded, hashed), ms(start, hashed), body->size());
  return 0;
}

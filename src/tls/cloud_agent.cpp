#include "tls/cloud_agent.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/text.hpp"

namespace olvio {

struct CloudAgent::Easy {
  struct Cleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  std::unique_ptr<CURL, Cleanup> handle;
};

CloudAgent::CloudAgent() = default;
CloudAgent::CloudAgent(CloudAgent&&) noexcept = default;
CloudAgent& CloudAgent::operator=(CloudAgent&&) noexcept = default;
CloudAgent::~CloudAgent() = default;

namespace {

struct BodySink {
  CURL* handle = nullptr;
  std::string body;
  std::size_t limit = 0;
  bool cut = false;
  bool sized = false;
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const std::size_t length = size * count;
  if (!sink.sized) {
    sink.sized = true;
    // A 64 MiB build grown by doubling costs about as much in copies and fresh
    // pages as its whole transfer; the announced length (at most the limit) avoids it.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0)
      sink.body.reserve(std::min(static_cast<std::size_t>(announced), sink.limit));
  }
  const std::size_t room = sink.limit - sink.body.size();
  if (length > room) {
    // Returning less than was offered makes libcurl abort the transfer.
    sink.body.append(data, room);
    sink.cut = true;
    return 0;
  }
  sink.body.append(data, length);
  return length;
}

// Whether the transfer got as far as the answer itself: the headers of a final
// response, one that libcurl does not follow (a 3xx with a Location is followed).
struct AnswerWatch {
  CURL* handle = nullptr;
  bool location = false;  // in the header block being read
  bool arrived = false;
};

std::size_t watch_headers(char* data, std::size_t size, std::size_t count, void* user) {
  auto& watch = *static_cast<AnswerWatch*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    watch.location = false;
  } else if (line.size() >= 9 && equal_ignoring_ascii_case(line.substr(0, 9), "location:")) {
    watch.location = true;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(watch.handle, CURLINFO_RESPONSE_CODE, &status);
    const bool followed = status >= 300 && status < 400 && watch.location;
    watch.arrived = status >= 200 && !followed;
  }
  return size * count;
}

std::string curl_text(CURLcode code, const char* error_buffer) {
  return error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
}

}  // namespace

std::expected<CloudAgent, std::string> create_cloud_agent(std::chrono::milliseconds overall_timeout,
                                                          const std::string& ca_file) {
  CloudAgent agent;
  agent.easy = std::make_unique<CloudAgent::Easy>();
  agent.easy->handle.reset(curl_easy_init());
  CURL* curl = agent.easy->handle.get();
  if (!curl) return std::unexpected(std::string("curl_easy_init falhou"));

  bool ok = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(overall_timeout.count())) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_NOPROXY, "*") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body) == CURLE_OK;
  if (ok && !ca_file.empty()) {
    // The bundle replaces the system's roots rather than adding to them.
    ok = curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  } else if (ok) {
    // Windows keeps its roots in the system's certificate store, where OpenSSL does not
    // look and libcurl has no bundle file; this takes them from there. Elsewhere
    // libcurl's own bundle path is the system's set and the flag changes nothing.
    ok = curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) == CURLE_OK;
  }
  if (!ok) return std::unexpected(std::string("opções do libcurl recusadas"));
  return agent;
}

std::expected<std::string, CloudError> cloud_get(CloudAgent& agent, const std::string& url, std::size_t read_limit) {
  CURL* curl = agent.easy->handle.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  BodySink sink;
  sink.handle = curl;
  sink.limit = read_limit;
  AnswerWatch watch{curl};
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, watch_headers);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &watch);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && sink.cut)) return std::move(sink.body);
  // With CURLOPT_FAILONERROR the status is what tells a refusal from a transport
  // failure, which leaves it at 0.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return std::unexpected(CloudError{static_cast<int>(status), curl_text(code, error_buffer), watch.arrived});
}

}  // namespace olvio

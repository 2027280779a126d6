// An address the webview asks the custom-protocol handler for, and a path a page
// hands the bridge: whatever they hold, the server URL names the accepted server.
#include <curl/curl.h>

#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "janela/app_request.hpp"
#include "tls/server_url.hpp"

namespace {

constexpr std::string_view SERVER = "https://192.168.0.3:8443/";

// libcurl's own reading of the URL, as the agent will read it.
bool names_the_server(const std::string& url) {
  CURLU* parsed = curl_url();
  bool ok = parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK;
  for (auto [part, want] : {std::pair{CURLUPART_HOST, "192.168.0.3"}, std::pair{CURLUPART_PORT, "8443"}}) {
    char* text = nullptr;
    ok = ok && curl_url_get(parsed, part, &text, 0) == CURLUE_OK && std::string_view(text) == want;
    curl_free(text);
  }
  char* user = nullptr;
  ok = ok && curl_url_get(parsed, CURLUPART_USER, &user, 0) == CURLUE_NO_USER;
  curl_free(user);
  curl_url_cleanup(parsed);
  return ok;
}

void check_server_url(std::string_view path) {
  const auto url = olvio::server_url({192, 168, 0, 3}, 8443, path);
  if (!url) return;
  FUZZ_CHECK(url->starts_with(SERVER));
  FUZZ_CHECK(names_the_server(*url));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = olvio::fuzz::as_text(data, size);
  check_server_url(text);
  const std::optional<std::string> path = olvio::request_path(text);
  if (path) {
    FUZZ_CHECK(path->starts_with('/'));
    FUZZ_CHECK(text.size() >= 17 && text.substr(5, 12) == "://localhost");
    check_server_url(*path);
  }
  return 0;
}

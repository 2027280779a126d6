#include "tls/server_url.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace olvio {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

// The text the HTTP client itself gives for an address it cannot take.
std::unexpected<std::string> url_error(CURLUcode code) {
  return std::unexpected(
      std::string(curl_easy_strerror(code == CURLUE_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_URL_MALFORMAT)));
}

}  // namespace

std::expected<std::string, std::string> server_url(const std::array<std::uint8_t, 4>& address, std::uint16_t port,
                                                   std::string_view path_and_query) {
  // A NUL would cut the text libcurl reads short, so the server would get another path.
  if (!path_and_query.starts_with('/') || path_and_query.find('\0') != std::string_view::npos)
    return std::unexpected("caminho inválido");
  std::string host;
  for (const std::uint8_t octet : address) host += (host.empty() ? "" : ".") + std::to_string(octet);
  const std::string port_text = std::to_string(port);

  // The authority comes from the parts alone.
  const UrlHandle base(curl_url());
  if (!base) return url_error(CURLUE_OUT_OF_MEMORY);
  CURLUcode code = curl_url_set(base.get(), CURLUPART_SCHEME, "https", 0);
  if (code == CURLUE_OK) code = curl_url_set(base.get(), CURLUPART_HOST, host.c_str(), 0);
  if (code == CURLUE_OK) code = curl_url_set(base.get(), CURLUPART_PORT, port_text.c_str(), 0);
  if (code != CURLUE_OK) return url_error(code);
  std::optional<std::string> origin = url_part(base.get(), CURLUPART_URL);  // "https://a.b.c.d:port/"
  if (!origin || !origin->ends_with('/')) return url_error(CURLUE_OUT_OF_MEMORY);
  origin->pop_back();

  // NB: the path goes in through libcurl's own parser, as the agent will read it:
  // its part setter rewrites percent-escapes (%2F becomes %2f), so the server
  // would not get the path byte for byte. PATH_AS_IS keeps "." and "..".
  const UrlHandle url(curl_url());
  if (!url) return url_error(CURLUE_OUT_OF_MEMORY);
  code = curl_url_set(url.get(), CURLUPART_URL, (*origin + std::string(path_and_query)).c_str(), CURLU_PATH_AS_IS);
  if (code != CURLUE_OK) return url_error(code);
  // Whatever the path holds, the parsed address must name exactly our server.
  if (url_part(url.get(), CURLUPART_SCHEME) != "https" || url_part(url.get(), CURLUPART_HOST) != host ||
      url_part(url.get(), CURLUPART_PORT) != port_text || url_part(url.get(), CURLUPART_USER) ||
      url_part(url.get(), CURLUPART_PASSWORD) || url_part(url.get(), CURLUPART_OPTIONS))
    return std::unexpected("caminho inválido");
  std::optional<std::string> text = url_part(url.get(), CURLUPART_URL);
  if (!text) return url_error(CURLUE_OUT_OF_MEMORY);
  return std::move(*text);
}

}  // namespace olvio

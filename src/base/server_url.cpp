#include "base/server_url.hpp"

#include <curl/curl.h>

#include <memory>

namespace olvio {
namespace {

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextCleanup {
  void operator()(char* text) const { curl_free(text); }
};

std::unexpected<std::string> refused(std::string_view why) { return std::unexpected("URL do servidor: " + std::string(why)); }

}  // namespace

std::expected<std::string, std::string> server_url(const Ipv4& address, std::uint16_t port, std::string_view path) {
  if (!path.starts_with('/')) return refused("o caminho não começa com /");
  if (path.find_first_of(std::string_view("#\0", 2)) != std::string_view::npos)
    return refused("o caminho tem # ou NUL");
  const std::size_t query_at = path.find('?');

  const std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
  if (!url) return refused("curl_url falhou");
  const auto set = [&](CURLUPart part, std::string_view value) {
    return curl_url_set(url.get(), part, std::string(value).c_str(), 0);
  };
  CURLUcode code = set(CURLUPART_SCHEME, "https");
  if (code == CURLUE_OK) code = set(CURLUPART_HOST, format_ipv4(address));
  if (code == CURLUE_OK) code = set(CURLUPART_PORT, std::to_string(port));
  if (code == CURLUE_OK) code = set(CURLUPART_PATH, path.substr(0, query_at));
  if (code == CURLUE_OK && query_at != std::string_view::npos) code = set(CURLUPART_QUERY, path.substr(query_at + 1));
  char* text = nullptr;
  if (code == CURLUE_OK) code = curl_url_get(url.get(), CURLUPART_URL, &text, 0);
  const std::unique_ptr<char, TextCleanup> owned(text);
  if (code != CURLUE_OK) return refused(curl_url_strerror(code));
  return std::string(text);
}

}  // namespace olvio

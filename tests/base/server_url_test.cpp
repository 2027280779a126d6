/*
 * Checks server_url from both sides: accepted input must give an https URL with the port written
 * out, refused input an error text and no URL.
 */
#include "base/server_url.hpp"

#include <gtest/gtest.h>

namespace olvio {
namespace {

TEST(ServerUrl, KeepsThePathAndQueryByteForByte) {
  struct Row { Ipv4 ip; std::uint16_t port; std::string_view path, url; };
  // 443 stays in the expected URL although it is the https default, and 65535 is the largest port
  // the type can hold.
  const Row rows[] = {
      {{192, 168, 0, 3}, 443, "/", "https://192.168.0.3:443/"},
      {{10, 0, 20, 254}, 8443, "/api/ping", "https://10.0.20.254:8443/api/ping"},
      {{0, 0, 0, 0}, 65535, "/a?b=1&c=2", "https://0.0.0.0:65535/a?b=1&c=2"},
      // What a server is asked for is its business: nothing is resolved or escaped.
      {{127, 0, 0, 1}, 1, "/a/../b/./c", "https://127.0.0.1:1/a/../b/./c"},
      {{127, 0, 0, 1}, 1, "/%zz/é?x y=%", "https://127.0.0.1:1/%zz/é?x y=%"},
      {{127, 0, 0, 1}, 1, "//duplo?a?b", "https://127.0.0.1:1//duplo?a?b"},
      {{127, 0, 0, 1}, 1, "/x?", "https://127.0.0.1:1/x"},
  };
  for (const Row& row : rows) {
    const auto url = server_url(row.ip, row.port, row.path);
    ASSERT_TRUE(url) << row.path << ": " << url.error();
    EXPECT_EQ(*url, row.url);
  }
}

TEST(ServerUrl, RefusesWhatWouldNotReachTheServerAsWritten) {
  // The explicit length 4 keeps the NUL and the b behind it; a view made from the plain literal
  // would end at "/a", which is a valid path.
  const std::pair<std::uint16_t, std::string_view> rows[] = {
      {0, "/"}, {443, ""}, {443, "api"}, {443, "/a#b"}, {443, std::string_view("/a\0b", 4)},
  };
  for (const auto& [port, path] : rows) {
    const auto url = server_url({192, 168, 0, 3}, port, path);
    ASSERT_FALSE(url) << port << " " << path << ": " << *url;
    EXPECT_TRUE(url.error().starts_with("URL do servidor: ")) << url.error();
  }
}

}  // namespace
}  // namespace olvio

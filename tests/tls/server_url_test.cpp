/*
 * Pins down how server_url joins an IPv4 address, a port and a request path into an https URL.
 * Accepted paths must come out unchanged after the port, and text that cannot start a path must
 * give an error instead of a URL.
 */
#include "tls/server_url.hpp"

#include <gtest/gtest.h>

namespace olvio {
namespace {

TEST(ServerUrl, HostAndPortAreOursAndThePathGoesOnByteForByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "https://192.168.0.3:443/"},
      {"/a/../b/./c?x=%41%2F&y=%zz&", "https://192.168.0.3:443/a/../b/./c?x=%41%2F&y=%zz&"},
      {"/P%C3%A3o%2Fqueijo", "https://192.168.0.3:443/P%C3%A3o%2Fqueijo"},
      // Text that would be an authority anywhere but after the port stays in the path.
      {"//evil.invalid/x", "https://192.168.0.3:443//evil.invalid/x"},
      {"/@192.168.77.99:8080/x", "https://192.168.0.3:443/@192.168.77.99:8080/x"},
      {"/x?@192.168.77.99:8080/", "https://192.168.0.3:443/x?@192.168.77.99:8080/"},
      {"/x#@192.168.77.99:8080/", "https://192.168.0.3:443/x#@192.168.77.99:8080/"},
      {"/\\\\evil.invalid/x", "https://192.168.0.3:443/\\\\evil.invalid/x"},
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(server_url({192, 168, 0, 3}, 443, path), url) << path;
  EXPECT_EQ(server_url({10, 0, 20, 254}, 8443, "/api/ping"), "https://10.0.20.254:8443/api/ping");
}

TEST(ServerUrl, RefusesWhatIsNoPath) {
  // The NUL case needs its explicit length of 8: built from the bare literal, the string would
  // stop at the NUL and become "/a", which is a valid path.
  const std::string refused[] = {"",  "x", "?q", "olvio:@192.168.77.99:8080/x", "@192.168.77.99:8080/x",
                                 ":8080/x", std::string("/a\0/../b", 8)};
  for (const std::string& path : refused)
    EXPECT_EQ(server_url({192, 168, 0, 3}, 443, path), std::unexpected(std::string("caminho inválido"))) << path;
  // What the HTTP client cannot send, it says so in its own words.
  const auto spaced = server_url({192, 168, 0, 3}, 443, "/a b");
  ASSERT_FALSE(spaced);
  // Just the start is compared, because the rest of the text belongs to the library.
  EXPECT_TRUE(spaced.error().starts_with("URL using bad/illegal format")) << spaced.error();
}

}  // namespace
}  // namespace olvio

// The https address of one resource on a server known by its IPv4 address, put
// together by libcurl's URL API so that every request names its server one way:
//   server_url({192, 168, 0, 3}, 443, "/api/identidade?desafio=ab")
//     == "https://192.168.0.3:443/api/identidade?desafio=ab"
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/ipv4.hpp"

namespace olvio {

// "https://{a.b.c.d}:{port}{path}", the port always written out. `path` is the
// request target as it goes on the request line: "/", the path, and optionally "?"
// and the query, each kept byte for byte (no dot-segment removal, no escaping). An
// empty query ("/x?") is dropped, as libcurl writes none. Fails for port 0, for a
// path that does not start with "/", and for one with "#" or NUL, which would end
// it early on the wire.
std::expected<std::string, std::string> server_url(const Ipv4& address, std::uint16_t port, std::string_view path);

}  // namespace olvio

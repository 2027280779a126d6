// The address of one request to the restaurant server, for the server agent:
// "https://a.b.c.d:port" and then the path and query, byte for byte (no decoding,
// no dot-segment removal), the port always written. Built and checked with
// libcurl's URL API, so the host and port are the given ones whatever the path holds.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace olvio {

// path_and_query must start with "/" and hold no NUL: "caminho inválido" otherwise,
// so no text can sit between the port and the path. A "?" starts the query.
std::expected<std::string, std::string> server_url(const std::array<std::uint8_t, 4>& address, std::uint16_t port,
                                                   std::string_view path_and_query);

}  // namespace olvio

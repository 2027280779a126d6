// Strict standard base64 (RFC 4648 alphabet): "=" padding required and canonical,
// no white space, unused bits of the last group zero. Used for the embedded CA and
// for the data-URL payloads the page saves.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace olvio {

std::expected<std::string, std::string> decode_base64_strict(std::string_view text);

// The built-in CA's PEM, decoded line by line: "-----" lines dropped, the rest
// joined, trimmed and decoded strictly. Deliberately not a general PEM reader.
std::expected<std::string, std::string> decode_embedded_pem(std::string_view pem);

}  // namespace olvio

// Stage 3 of a search: the address the vendor cloud says the organisation's server
// last reported, probed unless an earlier stage already covered it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "discovery/probe.hpp"
#include "base/ipv4.hpp"
#include "base/build_settings.hpp"

namespace olvio {

inline constexpr std::chrono::milliseconds CLOUD_LOOKUP_TIMEOUT{4000};
inline constexpr std::chrono::milliseconds CLOUD_ADDRESS_PROBE_LIMIT{1500};
// The answer is one small object; anything longer is not one.
inline constexpr std::size_t MAX_CLOUD_ANSWER_BYTES = 65536;

struct CloudEndpoint {
  std::string base_url = std::string(CLOUD_BASE_URL);
  std::string ca_file = std::string(CLOUD_CA_FILE);  // empty: the system's public roots
};

// A detail line on the failure card carries at most this much of an error text.
inline constexpr std::size_t MAX_DETAIL_ERROR_CHARS = 200;

// The first MAX_DETAIL_ERROR_CHARS characters of the error, made valid UTF-8 first.
std::string error_for_detail_line(std::string_view error);

// Letters, digits and "-._~" as they are; every other byte as %XX, uppercase.
std::string percent_encode(std::string_view bytes);
// "{base}/api/app/{org encoded}/servidor-local"
std::string server_address_url(std::string_view base_url, std::string_view org);

// The address in the cloud's answer body, or the text T of the "• Nuvem: T" line.
std::variant<Ipv4, std::string> read_cloud_answer(std::string_view body);

// The accepted server, or the one "• Nuvem: …" detail line.
using CloudAnswer = std::variant<ServerAddress, std::string>;

CloudAnswer ask_cloud_for_server(DiscoveryContext& context, std::string_view org,
                                 std::span<const Ipv4> stage1_candidates, const std::optional<Ipv4>& last_accepted,
                                 std::span<const Ipv4> networks, const CloudEndpoint& endpoint = {});

}  // namespace olvio

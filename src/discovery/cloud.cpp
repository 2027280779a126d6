#include "discovery/cloud.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "tls/cloud_agent.hpp"
#include "discovery/networks.hpp"
#include "base/text.hpp"

namespace olvio {
namespace {

// What {error} of "resposta inválida ({error})" starts with, for a syntax error and a
// body that could not be read alike.
const std::string JSON_READ_ERROR = "Failed to read JSON: ";

bool is_unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// The address the cloud reported, or the text T of "• Nuvem: T".
std::variant<Ipv4, std::string> query_cloud(const CloudEndpoint& endpoint, std::string_view org) {
  auto agent = create_cloud_agent(CLOUD_LOOKUP_TIMEOUT, endpoint.ca_file);
  if (!agent) return "sem resposta (" + error_for_detail_line(agent.error()) + ")";
  auto body = cloud_get(*agent, server_address_url(endpoint.base_url, org), MAX_CLOUD_ANSWER_BYTES);
  if (!body) {
    // The agent fails on any status of 400 or more; below that, the failure either
    // never reached the answer (no connection, a redirect refused or not reached) or
    // came while reading its body.
    const CloudError& error = body.error();
    if (error.status == 404) return std::string("o servidor ainda não informou o IP");
    if (error.status >= 400) return "erro (HTTP " + std::to_string(error.status) + ")";
    if (error.answer_arrived) return "resposta inválida (" + error_for_detail_line(JSON_READ_ERROR + error.text) + ")";
    return "sem resposta (" + error_for_detail_line(error.text) + ")";
  }
  return read_cloud_answer(*body);
}

}  // namespace

std::variant<Ipv4, std::string> read_cloud_answer(std::string_view body) {
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return "resposta inválida (" + error_for_detail_line(JSON_READ_ERROR + e.what()) + ")";
  }
  if (answer.is_object()) {
    const auto ip = answer.find("ip");
    if (ip != answer.end() && ip->is_string()) {
      if (auto address = parse_ipv4_strict(ip->get_ref<const std::string&>())) return *address;
    }
  }
  return std::string("resposta sem IP");
}

std::string error_for_detail_line(std::string_view error) {
  const std::string valid = to_valid_utf8(error);
  std::size_t characters = 0;
  for (std::size_t at = 0; at < valid.size(); ++at) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(valid[at]) & 0xC0) != 0x80 && characters++ == MAX_DETAIL_ERROR_CHARS)
      return valid.substr(0, at);
  }
  return valid;
}

std::string percent_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      out += c;
    } else {
      out += '%';
      out += UPPER_HEX_DIGITS[byte >> 4];
      out += UPPER_HEX_DIGITS[byte & 0x0F];
    }
  }
  return out;
}

std::string server_address_url(std::string_view base_url, std::string_view org) {
  return std::string(base_url) + "/api/app/" + percent_encode(org) + "/servidor-local";
}

CloudAnswer ask_cloud_for_server(DiscoveryContext& context, std::string_view org,
                                 std::span<const Ipv4> stage1_candidates, const std::optional<Ipv4>& last_accepted,
                                 std::span<const Ipv4> networks, const CloudEndpoint& endpoint) {
  context.report_step("3 de 4 · Perguntando à nuvem o endereço do servidor…");
  auto reported = query_cloud(endpoint, org);
  if (auto* text = std::get_if<std::string>(&reported)) return "• Nuvem: " + *text;

  const Ipv4 address = std::get<Ipv4>(reported);
  const std::string dotted = format_ipv4(address);
  // Only what stages 1 and 2 covered counts as tried; the lower range is stage 4's
  // and may be probed twice.
  const bool tried = std::ranges::find(stage1_candidates, address) != stage1_candidates.end() ||
                     last_accepted == address || in_upper_range(networks, address);
  if (tried) return "• Nuvem: informou " + dotted + ", já testado";

  context.report_step("3 de 4 · Tentando " + dotted + " (informado pela nuvem)…");
  if (auto server = probe_server(context, address, CLOUD_ADDRESS_PROBE_LIMIT)) return *server;
  return "• Nuvem: " + dotted + " não respondeu";
}

}  // namespace olvio

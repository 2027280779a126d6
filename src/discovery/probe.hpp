// probe_server: does the restaurant's own server answer at one IPv4 address, and on
// which port? A TLS handshake the Verifier accepts (443, else 8443), the signed
// identity challenge, then the pinning rule against Config::server_key. Blocking;
// any number of threads may probe at once with the one DiscoveryContext of a run.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "base/ipv4.hpp"
#include "base/guarded.hpp"
#include "tls/agent.hpp"

namespace olvio {

// One per discovery run. The probe only reads `config` (server_key); accepting a
// server and pinning its key is the run's job, from keys_by_ip.
struct DiscoveryContext {
  std::shared_ptr<TlsConfig> tls_config;
  SharedConfig config;
  std::function<void(const std::string&)> report_step;  // callable from any thread
  Guarded<std::map<Ipv4, std::string>> keys_by_ip;      // fingerprint proven at each address this run
  Guarded<std::vector<Ipv4>> rejected_servers;          // pinning failures in order seen, repeats kept
};

inline constexpr std::array<std::uint16_t, 2> PROBE_PORTS{443, 8443};
// The identity request's own limit, whatever the probe's.
inline constexpr std::chrono::milliseconds IDENTITY_TIMEOUT{3000};
// How often a probe given a stop flag looks at it while it waits for the network.
inline constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{50};
inline constexpr std::size_t IDENTITY_KEY_BYTES = 91;  // SubjectPublicKeyInfo of a P-256 key
inline constexpr std::size_t IDENTITY_POINT_AT = 26;   // the uncompressed point, 65 bytes to the end

// The address and the port whose handshake completed, or none. Only a pinning
// failure leaves a trace (rejected_servers); other failures are silent.
//
// On each port the connection gets `limit`, then the whole handshake gets `limit`
// again, and the identity request IDENTITY_TIMEOUT: an address costs at most
// 4 × limit + IDENTITY_TIMEOUT, however its host paces its bytes. `stop`, when given,
// is looked at while connecting and handshaking (at least every STOP_CHECK_INTERVAL):
// once it is set the probe gives up, absent, before its identity request.
std::optional<ServerAddress> probe_server(DiscoveryContext& context, Ipv4 ip, std::chrono::milliseconds limit,
                                          const std::atomic<bool>* stop = nullptr);

// The pieces of the identity challenge, each usable alone.

// 64 lowercase hexadecimal digits of 32 bytes from the OS random generator.
std::optional<std::string> make_challenge();
// "https://a.b.c.d:port/api/identidade?desafio=…", the port always written out.
std::expected<std::string, std::string> identity_url(const ServerAddress& server, std::string_view challenge);
// Pairs of hexadecimal digits in either case; odd length or any other character fails.
std::optional<std::string> decode_hex(std::string_view text);
// Exactly IDENTITY_KEY_BYTES with 0x04 at IDENTITY_POINT_AT; the prefix is not inspected.
bool is_identity_key(std::string_view key);
// IDENTITY_LABEL followed by the challenge text: what the server signs.
std::string identity_message(std::string_view challenge);
// ECDSA P-256 / SHA-256 over message, DER signature; the public key is the point of a
// key that passes is_identity_key (anything else fails).
bool verify_identity_signature(std::string_view key, std::string_view message, std::string_view signature);
// SHA-256 of the key bytes, 64 lowercase hexadecimal digits: the value pinned in server_key.
std::string key_fingerprint(std::string_view key);
// The fingerprint an identity answer proves for this challenge: status below 400, the
// whole body one JSON value with "chave" and "assinatura"; none if anything fails.
std::optional<std::string> proven_fingerprint(const HttpResponse& response, std::string_view challenge);

// The pinning rule: true when the server is accepted. Records the proven fingerprint in
// keys_by_ip when accepted, the address in rejected_servers when not. Takes one lock
// at a time: the Config lock for a copy of server_key, then one collection's.
bool pinning_accepts(DiscoveryContext& context, Ipv4 ip, const std::optional<std::string>& proven);

}  // namespace olvio

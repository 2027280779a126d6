#include "discovery/probe.hpp"
#include "tls/openssl_handles.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "tls/server_url.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/build_settings.hpp"
#include "platform/random.hpp"
#include "platform/sockets.hpp"
#include "tls/tls_config.hpp"

namespace olvio {
namespace {

using Clock = std::chrono::steady_clock;


const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// Until the socket is ready for `event` (or has an error to report): false once the
// deadline passes or the stop flag is seen.
bool wait_ready(platform::OpenSocket& socket, platform::SocketEvent event, Clock::time_point deadline,
                const std::atomic<bool>* stop) {
  for (;;) {
    if (stopped(stop)) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (stop != nullptr) left = std::min(left, STOP_CHECK_INTERVAL);
    switch (platform::wait_for(socket, event, left)) {
      case platform::WaitResult::Ready: return true;
      case platform::WaitResult::Failed: return false;
      case platform::WaitResult::NotYet: break;
    }
  }
}

// The socket stays non-blocking for the handshake too: a per-read limit would let a
// peer that sends one byte at a time hold the probe for ever.
std::optional<platform::Socket> connect_before(Ipv4 ip, std::uint16_t port, Clock::time_point deadline,
                                               const std::atomic<bool>* stop) {
  if (stopped(stop)) return std::nullopt;
  std::optional<platform::Connecting> connecting = platform::start_connect(ip, port);
  if (!connecting) return std::nullopt;
  if (!connecting->connected &&
      (!wait_ready(*connecting->socket, platform::SocketEvent::Writable, deadline, stop) ||
       !platform::connection_made(*connecting->socket)))
    return std::nullopt;
  return std::move(connecting->socket);
}

bool handshake_before(SSL* ssl, platform::OpenSocket& socket, Clock::time_point deadline,
                      const std::atomic<bool>* stop) {
  for (;;) {
    const int result = SSL_connect(ssl);
    if (result == 1) return true;
    platform::SocketEvent event;
    switch (SSL_get_error(ssl, result)) {
      case SSL_ERROR_WANT_READ: event = platform::SocketEvent::Readable; break;
      case SSL_ERROR_WANT_WRITE: event = platform::SocketEvent::Writable; break;
      default: return false;
    }
    if (!wait_ready(socket, event, deadline, stop)) return false;
  }
}

// The connection within the limit, then the whole handshake within the limit again.
bool completes_handshake(const TlsConfig& tls, Ipv4 ip, std::uint16_t port, std::chrono::milliseconds limit,
                         const std::atomic<bool>* stop) {
  const std::optional<platform::Socket> socket = connect_before(ip, port, Clock::now() + limit, stop);
  if (!socket) return false;
  const auto deadline = Clock::now() + limit;
  // No server_name extension: the address is the only name the server has, and RFC 6066
  // §3 does not allow IP literals there (OpenSSL would send one as given). A conforming
  // server expects none; the Verifier checks no names, and the agent sends none either.
  const SslPtr ssl(SSL_new(tls.ctx.get()));
  const bool completed =
      ssl && platform::attach_to_ssl(ssl.get(), **socket) && handshake_before(ssl.get(), **socket, deadline, stop);
  // One call puts close_notify into the empty send buffer; the peer's reply is not awaited.
  if (completed) SSL_shutdown(ssl.get());
  ERR_clear_error();  // the error queue is per thread; leave nothing for its next user
  return completed;
}

std::optional<std::string> hex_member(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return decode_hex(it->get_ref<const std::string&>());
}

std::optional<std::string> prove_identity(const std::shared_ptr<TlsConfig>& tls, const ServerAddress& server) {
  const std::optional<std::string> challenge = make_challenge();
  if (!challenge) return std::nullopt;
  // The limit covers connecting too, so the connection phase gets all of it.
  auto agent = create_server_agent(tls, AgentSettings{IDENTITY_TIMEOUT, IDENTITY_TIMEOUT});
  if (!agent) return std::nullopt;
  auto url = identity_url(server, *challenge);
  if (!url) return std::nullopt;
  HttpRequest request;
  request.url = std::move(*url);
  const auto response = perform(**agent, request);
  if (!response) return std::nullopt;
  return proven_fingerprint(*response, *challenge);
}

}  // namespace

std::optional<std::string> make_challenge() {
  std::uint8_t bytes[32];
  if (!platform::fill_random(bytes)) return std::nullopt;
  return lower_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::expected<std::string, std::string> identity_url(const ServerAddress& server, std::string_view challenge) {
  return server_url(server.ip, server.port, "/api/identidade?desafio=" + std::string(challenge));
}

std::optional<std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit_value(text[i]), low = hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

bool is_identity_key(std::string_view key) {
  return key.size() == IDENTITY_KEY_BYTES && key[IDENTITY_POINT_AT] == '\x04';
}

std::string identity_message(std::string_view challenge) {
  return std::string(IDENTITY_LABEL) + std::string(challenge);
}

bool verify_identity_signature(std::string_view key, std::string_view message, std::string_view signature) {
  if (!is_identity_key(key)) return false;  // also keeps the point inside the key
  // The point alone makes the key; the bytes before it are the server's business.
  const std::string_view point = key.substr(IDENTITY_POINT_AT);
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  const KeyCtxPtr from_data(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  // Importing the point checks that it lies on the curve.
  const bool imported = from_data && EVP_PKEY_fromdata_init(from_data.get()) == 1 &&
                        EVP_PKEY_fromdata(from_data.get(), &made, EVP_PKEY_PUBLIC_KEY, params) == 1;
  const KeyPtr public_key(made);
  const DigestCtxPtr digest(imported ? EVP_MD_CTX_new() : nullptr);
  // EVP_DigestVerify gives 0 for a wrong signature and -1 for a malformed one.
  const bool verified =
      digest &&
      EVP_DigestVerifyInit_ex(digest.get(), nullptr, "SHA256", nullptr, nullptr, public_key.get(), nullptr) == 1 &&
      EVP_DigestVerify(digest.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size()) == 1;
  ERR_clear_error();
  return verified;
}

std::string key_fingerprint(std::string_view key) { return sha256_hex(key); }

std::optional<std::string> proven_fingerprint(const HttpResponse& response, std::string_view challenge) {
  // A redirect is an answer like any other: its body may carry the proof.
  if (response.status >= 400 || !response.body) return std::nullopt;
  const std::string& body = *response.body;
  const nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const std::optional<std::string> key = hex_member(doc, "chave");
  const std::optional<std::string> signature = hex_member(doc, "assinatura");
  if (!key || !signature || !verify_identity_signature(*key, identity_message(challenge), *signature))
    return std::nullopt;
  return key_fingerprint(*key);
}

bool pinning_accepts(DiscoveryContext& context, Ipv4 ip, const std::optional<std::string>& proven) {
  const std::optional<std::string> pinned =
      context.config->with_locked([](const Config& config) { return config.server_key; });
  // Without a pinned key any server is accepted, proven or not: the run pins the first
  // key it accepts a server with.
  if (!pinned || proven == pinned) {
    if (proven) context.keys_by_ip.with_locked([&](std::map<Ipv4, std::string>& keys) { keys[ip] = *proven; });
    return true;
  }
  context.rejected_servers.with_locked([&](std::vector<Ipv4>& rejected) { rejected.push_back(ip); });
  return false;
}

std::optional<ServerAddress> probe_server(DiscoveryContext& context, Ipv4 ip, std::chrono::milliseconds limit,
                                          const std::atomic<bool>* stop) {
  std::optional<ServerAddress> found;
  for (const std::uint16_t port : PROBE_PORTS) {
    // The first completed handshake settles the port, whatever the identity step says.
    if (completes_handshake(*context.tls_config, ip, port, limit, stop)) {
      found = ServerAddress{ip, port};
      break;
    }
  }
  // Stopped: another probe was accepted, and this one's answer would be dropped anyway.
  if (!found || stopped(stop)) return std::nullopt;
  if (!pinning_accepts(context, ip, prove_identity(context.tls_config, *found))) return std::nullopt;
  return found;
}

}  // namespace olvio

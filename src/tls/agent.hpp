// The HTTPS agent for the restaurant server: requests over the local TLS trust
// (the Verifier replaces every other certificate check), no proxy, no redirects
// followed, no automatic content decoding, and bodies read through read_body's rules
// (Brotli decoded for "br", cut at MAX_BODY_BYTES decoded bytes) while they arrive,
// by the reader in response_reader.hpp.
//
// One agent is shared by every thread (AppState::agent) and reuses connections; the
// discovery probe makes short-lived ones with its own time limits.
//
// libcurl rules kept here: curl_global_init runs in main before any thread exists.
// An easy handle belongs to one thread at a time: perform() makes one per request and
// hands it to the agent's own thread, the only one that touches the agent's multi
// handle and so its connection pool (Debian's curl 7.88 cannot share a pool between
// threads safely, CURL_LOCK_DATA_CONNECT included). CURLOPT_NOSIGNAL on every
// handle. A connection reused from the pool skips CURLOPT_SSL_CTX_FUNCTION, so that
// callback installs only what belongs to the connection (the TLS trust, and where the
// Verifier's rejection text is kept), never anything of one request; agent.cpp
// explains why a reused connection is as trustworthy as a new one.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace olvio {

struct TlsConfig;
struct ServerAgent;  // opaque; see agent.cpp

inline constexpr std::size_t MAX_BODY_BYTES = 67'108'864;
// How perform's errors for a request it would not send begin.
inline constexpr std::string_view INVALID_REQUEST_PREFIX = "pedido inválido";

// Whether an error of perform is one the server did not answer (rather than a request
// the agent refused to send).
inline bool is_unanswered(std::string_view error) { return !error.starts_with(INVALID_REQUEST_PREFIX); }

struct AgentSettings {
  std::chrono::milliseconds connect_timeout{1500};
  std::chrono::milliseconds overall_timeout{30000};
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // https only
  HeaderList headers;
  std::optional<std::string> body;  // absent: no body at all
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;                           // as received, in order
  std::expected<std::string, std::string> body;  // read_body's result: the bytes, or the read error
};

// Starts the agent's thread; it is stopped and joined when the last reference goes,
// which must not happen while a perform() on the agent is running.
std::expected<std::shared_ptr<ServerAgent>, std::string> create_server_agent(std::shared_ptr<TlsConfig> tls,
                                                                             AgentSettings settings = {});

// Blocking; any thread. An error (no HTTP response at all: connection, certificate
// refused by the Verifier — then exactly its text —, timeout, malformed answer) or
// the response. Nothing is sent for a method or header name that is not an RFC 9110
// token, a header value with CR, LF or NUL, or a Content-Length or Transfer-Encoding
// of the caller's (the agent frames bodies itself): "pedido inválido: método",
// "pedido inválido: cabeçalho {name}".
std::expected<HttpResponse, std::string> perform(ServerAgent& agent, const HttpRequest& request);

// The first header of that name, matched without regard to letter case.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

}  // namespace olvio

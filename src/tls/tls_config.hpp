// TlsConfig: the one TLS client set-up for connections to the restaurant server:
// TLS 1.3 and 1.2 only, the Verifier as the whole certificate check (no root store, no
// host-name check), no client certificate. Build it once with create_local_tls_config
// and make each connection with SSL_new(tls.ctx.get()); a client library that makes its
// own SSL_CTX per connection (curl's CURLOPT_SSL_CTX_FUNCTION) calls
// configure_local_tls on that one instead. After a failed handshake verifier_error
// gives the text to show.
//
// NB: a resumed session sends no Certificate message, so the Verifier never runs for
// it. The context asks for no tickets and keeps no session cache (which also keeps
// curl's session cache empty: its new-session callback never fires); never hand a
// saved session to SSL_set_session, and with curl set CURLOPT_SSL_SESSIONID_CACHE to 0
// as well.
#pragma once

#include <openssl/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "tls/verifier.hpp"

namespace olvio {

struct TlsConfig {
  std::shared_ptr<SSL_CTX> ctx;
  // Also held by every SSL_CTX configured with it, so it outlives their connections.
  std::shared_ptr<const Verifier> verifier;
};

// Start-up ends with "protocolos TLS" on any error; the text says which call failed.
std::expected<std::shared_ptr<TlsConfig>, std::string> create_local_tls_config(std::string ca_der, SharedConfig config);

// Versions, signature schemes, no resumption, and the Verifier as the certificate check.
std::expected<void, std::string> configure_local_tls(SSL_CTX* ctx, const TlsConfig& tls);

// The Verifier's rejection text from the last handshake on ssl; none if it accepted,
// did not run, or the handshake failed for another reason.
std::optional<std::string> verifier_error(const SSL* ssl);

}  // namespace olvio

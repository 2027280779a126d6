#include "tls/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <new>
#include <vector>

namespace olvio {
namespace {

// The order the client offers in signature_algorithms, strongest ECDSA first.
constexpr const char* SIGNATURE_SCHEMES =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

using VerifierHolder = std::shared_ptr<const Verifier>;

void free_verifier_holder(void*, void* holder, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<VerifierHolder*>(holder);
}

void free_error_text(void*, void* text, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(text); }

// SSL_dup copies ex_data pointers; give the copy its own text so each is freed once.
int dup_error_text(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** text, int, long, void*) {
  if (*text) *text = new (std::nothrow) std::string(*static_cast<std::string*>(*text));
  return 1;
}

struct ExDataSlots {
  int verifier = -1;    // on SSL_CTX: the VerifierHolder that keeps the callback's argument alive
  int error_text = -1;  // on SSL: the rejection text of the last handshake
};

const ExDataSlots& slots() {
  static const ExDataSlots allocated{
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_verifier_holder),
      SSL_get_ex_new_index(0, nullptr, nullptr, dup_error_text, free_error_text),
  };
  return allocated;
}

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

void set_error_text(SSL* ssl, std::optional<std::string> text) {
  const int slot = slots().error_text;
  auto* previous = static_cast<std::string*>(SSL_get_ex_data(ssl, slot));
  std::unique_ptr<std::string> owned(text ? new std::string(std::move(*text)) : nullptr);
  if (SSL_set_ex_data(ssl, slot, owned.get()) != 1) return;
  owned.release();
  delete previous;
}

std::string der_of(X509* cert) {
  const int length = i2d_X509(cert, nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &out);
  return der;
}

// Replaces OpenSSL's own chain building and checks (SSL_CTX_set_cert_verify_callback).
// The X509_STORE_CTX OpenSSL passes carries the server's chain as sent, leaf first.
int verify_with_verifier(X509_STORE_CTX* store_ctx, void* arg) {
  const auto& verifier = *static_cast<const Verifier*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  try {
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx);
    std::vector<std::string> intermediates;
    for (int i = 0; i < sk_X509_num(sent); ++i)
      if (X509* cert = sk_X509_value(sent, i); cert != leaf) intermediates.push_back(der_of(cert));
    auto verdict =
        verify_server_chain(verifier, leaf ? der_of(leaf) : std::string(), intermediates, std::time(nullptr));
    if (ssl) set_error_text(ssl, verdict ? std::nullopt : std::optional(verdict.error()));
    // OpenSSL records this as the verify result; curl checks it is X509_V_OK.
    X509_STORE_CTX_set_error(store_ctx, verdict ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
    return verdict ? 1 : 0;
  } catch (...) {  // only allocation can throw here; nothing may unwind into OpenSSL
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_OUT_OF_MEM);
    return 0;
  }
}

}  // namespace

std::expected<void, std::string> configure_local_tls(SSL_CTX* ctx, const TlsConfig& tls) {
  const ExDataSlots& ex = slots();
  if (ex.verifier < 0 || ex.error_text < 0) return std::unexpected("SSL_get_ex_new_index: " + openssl_error());
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return std::unexpected("SSL_CTX_set_min/max_proto_version: " + openssl_error());
  if (SSL_CTX_set1_sigalgs_list(ctx, SIGNATURE_SCHEMES) != 1)
    return std::unexpected("SSL_CTX_set1_sigalgs_list: " + openssl_error());

  // Renegotiation is refused too: there is no use for it here, and it would run the
  // certificate check a second time in the middle of a request.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

  auto holder = std::make_unique<VerifierHolder>(tls.verifier);
  auto* previous = static_cast<VerifierHolder*>(SSL_CTX_get_ex_data(ctx, ex.verifier));
  if (SSL_CTX_set_ex_data(ctx, ex.verifier, holder.get()) != 1)
    return std::unexpected("SSL_CTX_set_ex_data: " + openssl_error());
  const Verifier* verifier = holder.release()->get();
  delete previous;
  // In client mode OpenSSL ignores the callback's verdict unless SSL_VERIFY_PEER is set.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_with_verifier, const_cast<Verifier*>(verifier));
  return {};
}

std::expected<std::shared_ptr<TlsConfig>, std::string> create_local_tls_config(std::string ca_der,
                                                                               SharedConfig config) {
  auto tls = std::make_shared<TlsConfig>();
  tls->verifier = std::make_shared<const Verifier>(Verifier{std::move(ca_der), std::move(config)});
  ERR_clear_error();
  tls->ctx = std::shared_ptr<SSL_CTX>(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!tls->ctx) return std::unexpected("SSL_CTX_new: " + openssl_error());
  if (auto configured = configure_local_tls(tls->ctx.get(), *tls); !configured)
    return std::unexpected(configured.error());
  return tls;
}

std::optional<std::string> verifier_error(const SSL* ssl) {
  const int slot = slots().error_text;
  if (slot < 0) return std::nullopt;
  const auto* text = static_cast<const std::string*>(SSL_get_ex_data(ssl, slot));
  return text ? std::optional(*text) : std::nullopt;
}

}  // namespace olvio

// Verifier: decides, during each handshake with a restaurant server, whether the
// server's certificate chain is acceptable. Call verify_server_chain with the DER the
// server sent; tls_config.hpp installs it as the TLS client's certificate check.
//
// What is accepted, and the OpenSSL calls behind it:
// - Trust anchor: only the subject, public key and name constraints of `ca`. OpenSSL
//   would also check the anchor's dates and extensions, so the chain is verified
//   against a stand-in certificate carrying just those three (X509_verify_cert with
//   X509_V_FLAG_PARTIAL_CHAIN, the stand-in the only certificate in the store).
// - Path: built from the intermediates the server sent, at most 6 of them; no purpose,
//   no X509_V_FLAG_X509_STRICT, no revocation, no host name.
// - Validity: every certificate on the path except the anchor, at `now`.
// - Extended key usage: checked on the end-entity certificate only, and only if it
//   carries the extension; it must then list serverAuth.
// - The end-entity certificate must not be a CA (basicConstraints cA); every
//   certificate between it and the anchor must carry basicConstraints with cA true.
// - Signatures: OpenSSL verifies them; the allowed set is enforced on top by comparing,
//   for every signed certificate on the path, the DER of its signature
//   AlgorithmIdentifier and of its issuer's key AlgorithmIdentifier with this list:
//   ECDSA P-256/P-384 keys with SHA-256/SHA-384; Ed25519; RSA keys of 2048 to 8192
//   bits with PKCS #1 v1.5 SHA-256/384/512 or PSS SHA-256/384/512 (MGF1 with the same
//   hash, salt of the hash's length). Anything else, SHA-1 or P-521 say, is refused
//   even where OpenSSL would verify it.
// - Organisation: the first URI SAN that starts with exactly "urn:olvio:org:"; learned
//   into Config (and saved) on first contact, compared byte for byte afterwards.
#pragma once

#include <ctime>
#include <expected>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace olvio {

struct Verifier {
  std::string ca;       // DER of the embedded CA, parsed again on every verification
  SharedConfig config;  // read for org; org is set here on first contact
};

// Accepts, or rejects with the text the user sees: "CA: {error}", "certificado:
// {error}", "certificado sem a organização" or "servidor de outra organização ({org})",
// {org} being the certificate's organisation. Takes the Config lock only for the
// organisation step, including the save on first contact. Safe on any thread.
std::expected<void, std::string> verify_server_chain(const Verifier& verifier, const std::string& leaf_der,
                                                     const std::vector<std::string>& intermediates_der,
                                                     std::time_t now);

}  // namespace olvio

#include "tls/verifier.hpp"
#include "tls/openssl_handles.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace olvio {
namespace {

using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS_free>>;
using KeyUsagesPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE_free>>;
// Borrows its certificates: the X509Ptrs that hold them outlive the stack.
struct BorrowedStackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using BorrowedCertStack = std::unique_ptr<STACK_OF(X509), BorrowedStackFree>;

constexpr std::string_view ORG_PREFIX = "urn:olvio:org:";
constexpr int MAX_INTERMEDIATES = 6;
constexpr int MIN_RSA_BITS = 2048;
constexpr int MAX_RSA_BITS = 8192;

// AlgorithmIdentifier contents (inside the SEQUENCE), as DER, for the allowed
// certificate signatures and the issuer keys that may make them.
constexpr std::string_view SIG_ECDSA_SHA256 = "06082a8648ce3d040302";
constexpr std::string_view SIG_ECDSA_SHA384 = "06082a8648ce3d040303";
constexpr std::string_view SIG_ED25519 = "06032b6570";
constexpr std::string_view SIG_RSA_PKCS1_SHA256 = "06092a864886f70d01010b0500";
constexpr std::string_view SIG_RSA_PKCS1_SHA384 = "06092a864886f70d01010c0500";
constexpr std::string_view SIG_RSA_PKCS1_SHA512 = "06092a864886f70d01010d0500";
// RSASSA-PSS: hash and MGF1 hash the same, salt the hash's length, trailer field absent.
constexpr std::string_view SIG_RSA_PSS_SHA256 =
    "06092a864886f70d01010a3034a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d0609608648016503"
    "0402010500a203020120";
constexpr std::string_view SIG_RSA_PSS_SHA384 =
    "06092a864886f70d01010a3034a00f300d06096086480165030402020500a11c301a06092a864886f70d010108300d0609608648016503"
    "0402020500a203020130";
constexpr std::string_view SIG_RSA_PSS_SHA512 =
    "06092a864886f70d01010a3034a00f300d06096086480165030402030500a11c301a06092a864886f70d010108300d0609608648016503"
    "0402030500a203020140";
constexpr std::string_view KEY_EC_P256 = "06072a8648ce3d020106082a8648ce3d030107";
constexpr std::string_view KEY_EC_P384 = "06072a8648ce3d020106052b81040022";
constexpr std::string_view KEY_ED25519 = "06032b6570";
constexpr std::string_view KEY_RSA = "06092a864886f70d0101010500";

struct AllowedSignature {
  std::string_view signature;
  std::string_view key;
};

constexpr std::array ALLOWED_SIGNATURES = {
    AllowedSignature{SIG_ECDSA_SHA256, KEY_EC_P256}, AllowedSignature{SIG_ECDSA_SHA384, KEY_EC_P256},
    AllowedSignature{SIG_ECDSA_SHA256, KEY_EC_P384}, AllowedSignature{SIG_ECDSA_SHA384, KEY_EC_P384},
    AllowedSignature{SIG_ED25519, KEY_ED25519},      AllowedSignature{SIG_RSA_PKCS1_SHA256, KEY_RSA},
    AllowedSignature{SIG_RSA_PKCS1_SHA384, KEY_RSA}, AllowedSignature{SIG_RSA_PKCS1_SHA512, KEY_RSA},
    AllowedSignature{SIG_RSA_PSS_SHA256, KEY_RSA},   AllowedSignature{SIG_RSA_PSS_SHA384, KEY_RSA},
    AllowedSignature{SIG_RSA_PSS_SHA512, KEY_RSA},
};

// The oldest queued error is the cause; later ones only say where it surfaced.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* library = ERR_lib_error_string(code);
  const char* reason = ERR_reason_error_string(code);
  if (!reason) return "error " + std::to_string(code);
  return library ? std::string(library) + ": " + reason : std::string(reason);
}

std::expected<X509Ptr, std::string> parse_certificate(const std::string& der) {
  ERR_clear_error();
  const auto* next = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &next, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(openssl_error());
  if (next != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return std::unexpected("trailing data after the certificate");
  return cert;
}

// OpenSSL checks a trust anchor's own dates, basic constraints, key usage and critical
// extensions; the anchor here is only the CA's subject, key and name constraints. So
// the chain is verified against a stand-in holding just those (plus the serial and
// issuer, which a server's authority key identifier may name). A throwaway key signs
// it: OpenSSL never checks the signature of an anchor.
std::expected<X509Ptr, std::string> make_anchor(X509* ca) {
  EVP_PKEY* ca_key = X509_get0_pubkey(ca);
  if (!ca_key) return std::unexpected(openssl_error());
  X509Ptr anchor(X509_new());
  KeyPtr signer(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!anchor || !signer || !constraints) return std::unexpected(openssl_error());
  constraints->ca = 1;
  const int name_constraints = X509_get_ext_by_NID(ca, NID_name_constraints, -1);
  X509* a = anchor.get();
  const bool built = X509_set_version(a, X509_VERSION_3) == 1 &&
                     X509_set_serialNumber(a, X509_get_serialNumber(ca)) == 1 &&
                     X509_set_subject_name(a, X509_get_subject_name(ca)) == 1 &&
                     X509_set_issuer_name(a, X509_get_issuer_name(ca)) == 1 && X509_set_pubkey(a, ca_key) == 1 &&
                     ASN1_TIME_set(X509_getm_notBefore(a), 0) != nullptr &&
                     ASN1_TIME_set_string(X509_getm_notAfter(a), "99991231235959Z") == 1 &&
                     X509_add1_ext_i2d(a, NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) == 1 &&
                     (name_constraints < 0 || X509_add_ext(a, X509_get_ext(ca, name_constraints), -1) == 1) &&
                     X509_sign(a, signer.get(), nullptr) > 0;
  if (!built) return std::unexpected(openssl_error());
  return anchor;
}

// The DER of an AlgorithmIdentifier without its SEQUENCE header, in hex (all allowed
// ones are shorter than 128 bytes, so the header is two bytes); empty otherwise.
std::string algorithm_contents(const X509_ALGOR* algorithm) {
  unsigned char* out = nullptr;
  const int length = i2d_X509_ALGOR(algorithm, &out);
  if (length <= 0) return {};
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  if (der.size() < 2 || der[0] != 0x30 || static_cast<unsigned char>(der[1]) != der.size() - 2) return {};
  return lower_hex(std::string_view(der).substr(2));
}

std::expected<void, std::string> check_signature_allowed(X509* cert, X509* issuer) {
  const X509_ALGOR* signature = nullptr;
  X509_get0_signature(nullptr, &signature, cert);
  X509_ALGOR* key_algorithm = nullptr;
  X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &key_algorithm, X509_get_X509_PUBKEY(issuer));
  EVP_PKEY* issuer_key = X509_get0_pubkey(issuer);
  const std::string signature_hex = signature ? algorithm_contents(signature) : std::string();
  const std::string key_hex = key_algorithm ? algorithm_contents(key_algorithm) : std::string();
  const int bits = issuer_key ? EVP_PKEY_get_bits(issuer_key) : 0;
  const bool allowed = std::ranges::any_of(ALLOWED_SIGNATURES, [&](const AllowedSignature& entry) {
    if (entry.signature != signature_hex || entry.key != key_hex) return false;
    return entry.key != KEY_RSA || (bits >= MIN_RSA_BITS && bits <= MAX_RSA_BITS);
  });
  if (allowed) return {};
  const char* key_type = issuer_key ? EVP_PKEY_get0_type_name(issuer_key) : nullptr;
  const char* signature_name = OBJ_nid2sn(X509_get_signature_nid(cert));
  return std::unexpected(std::string("signature algorithm not allowed (") +
                         (signature_name ? signature_name : "unknown") + " by a " + std::to_string(bits) + "-bit " +
                         (key_type ? key_type : "unknown") + " key)");
}

std::string verify_error_text(int code) { return X509_verify_cert_error_string(code); }

// RFC 5280 §4.2.1.12: without the extension any use is allowed; with it, serverAuth
// must be listed.
std::expected<void, std::string> check_server_auth(X509* leaf) {
  int critical = -1;
  KeyUsagesPtr usages(static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(leaf, NID_ext_key_usage, &critical, nullptr)));
  if (!usages) {
    if (critical == -1) return {};
    return std::unexpected(verify_error_text(X509_V_ERR_INVALID_EXTENSION));  // repeated or undecodable
  }
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages.get()); ++i)
    if (OBJ_obj2nid(sk_ASN1_OBJECT_value(usages.get(), i)) == NID_server_auth) return {};
  return std::unexpected(verify_error_text(X509_V_ERR_INVALID_PURPOSE));
}

std::expected<void, std::string> validate_path(X509* ca, X509* anchor, X509* leaf,
                                               const std::vector<X509Ptr>& intermediates, std::time_t now) {
  StorePtr store(X509_STORE_new());
  BorrowedCertStack untrusted(sk_X509_new_null());
  StoreCtxPtr context(X509_STORE_CTX_new());
  if (!store || !untrusted || !context || X509_STORE_add_cert(store.get(), anchor) != 1)
    return std::unexpected(openssl_error());
  for (const auto& cert : intermediates)
    if (sk_X509_push(untrusted.get(), cert.get()) <= 0) return std::unexpected(openssl_error());
  if (X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted.get()) != 1)
    return std::unexpected(openssl_error());

  // No purpose and no X509_V_FLAG_X509_STRICT: both add checks (key usage, Netscape
  // types, key identifiers) beyond the ones wanted here.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);  // the stand-in is not self-signed
  X509_VERIFY_PARAM_set_depth(param, MAX_INTERMEDIATES);
  X509_VERIFY_PARAM_set_time(param, now);
  ERR_clear_error();
  if (X509_verify_cert(context.get()) != 1) {
    const int code = X509_STORE_CTX_get_error(context.get());
    return std::unexpected(code == X509_V_OK ? openssl_error() : verify_error_text(code));
  }

  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  const int length = sk_X509_num(chain);
  if (length < 2) return std::unexpected(verify_error_text(X509_V_ERR_UNSPECIFIED));
  if (X509_get_extension_flags(leaf) & EXFLAG_CA) return std::unexpected(verify_error_text(X509_V_ERR_INVALID_NON_CA));
  if (auto usage = check_server_auth(leaf); !usage) return usage;
  // RFC 5280 §6.1.4 (k). Without X509_V_FLAG_X509_STRICT OpenSSL also takes a
  // certificate with no basicConstraints as a CA when its keyUsage allows keyCertSign,
  // so such a certificate from the CA could issue servers of its own. The last link
  // is the stand-in anchor, which carries cA itself.
  for (int i = 1; i + 1 < length; ++i) {
    const std::uint32_t flags = X509_get_extension_flags(sk_X509_value(chain, i));
    if (!(flags & EXFLAG_BCONS) || !(flags & EXFLAG_CA)) return std::unexpected(verify_error_text(X509_V_ERR_INVALID_CA));
  }
  for (int i = 0; i + 1 < length; ++i) {
    // The last link is signed by the CA itself; its key as the CA encodes it counts.
    X509* issuer = i + 2 == length ? ca : sk_X509_value(chain, i + 1);
    if (auto allowed = check_signature_allowed(sk_X509_value(chain, i), issuer); !allowed) return allowed;
  }
  return {};
}

bool has_undecodable_alt_names(X509* leaf) {
  int critical = -1;
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, &critical, nullptr)));
  return !names && critical >= 0;  // -1 is absent, -2 repeated
}

// IA5String is 7-bit by definition; OpenSSL keeps any byte, so a URI with a byte above 0x7f makes
// the extension undecodable here (and never reaches cliente.json).
bool is_ia5(const ASN1_STRING* text) {
  const unsigned char* bytes = ASN1_STRING_get0_data(text);
  return std::all_of(bytes, bytes + ASN1_STRING_length(text), [](unsigned char c) { return c < 0x80; });
}

std::optional<std::string> organisation_of(X509* leaf) {
  int critical = -1;
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, &critical, nullptr)));
  if (!names) return std::nullopt;  // absent, repeated or undecodable
  std::optional<std::string> org;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_URI) continue;
    if (!is_ia5(name->d.uniformResourceIdentifier)) return std::nullopt;
    // Lengths, not strlen: an IA5String may hold NUL bytes.
    const std::string_view uri(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.uniformResourceIdentifier)),
                               static_cast<std::size_t>(ASN1_STRING_length(name->d.uniformResourceIdentifier)));
    if (!org && uri.starts_with(ORG_PREFIX)) org = std::string(uri.substr(ORG_PREFIX.size()));
  }
  return org;
}

}  // namespace

std::expected<void, std::string> verify_server_chain(const Verifier& verifier, const std::string& leaf_der,
                                                     const std::vector<std::string>& intermediates_der,
                                                     std::time_t now) {
  auto ca = parse_certificate(verifier.ca);
  if (!ca) return std::unexpected("CA: " + ca.error());
  auto anchor = make_anchor(ca->get());
  if (!anchor) return std::unexpected("CA: " + anchor.error());

  auto leaf = parse_certificate(leaf_der);
  if (!leaf) return std::unexpected("certificado: " + leaf.error());
  std::vector<X509Ptr> intermediates;
  for (const auto& der : intermediates_der) {
    auto cert = parse_certificate(der);
    if (!cert) return std::unexpected("certificado: " + cert.error());
    intermediates.push_back(std::move(*cert));
  }
  // OpenSSL links no issuer to a certificate with an unreadable extension, and would
  // say "unable to get local issuer certificate". An unreadable subjectAltName would
  // fail the organisation step anyway, so it gets that step's text.
  if (X509_get_extension_flags(leaf->get()) & EXFLAG_INVALID) {
    if (has_undecodable_alt_names(leaf->get())) return std::unexpected("certificado sem a organização");
    return std::unexpected("certificado: " + verify_error_text(X509_V_ERR_INVALID_EXTENSION));
  }
  if (auto path = validate_path(ca->get(), anchor->get(), leaf->get(), intermediates, now); !path)
    return std::unexpected("certificado: " + path.error());

  // The same parser would read the certificate a second time, so the parsed leaf serves.
  const auto org = organisation_of(leaf->get());
  if (!org) return std::unexpected("certificado sem a organização");

  return verifier.config->with_locked([&](Config& config) -> std::expected<void, std::string> {
    if (!config.org) {
      config.org = *org;
      save_config(config);
      return {};
    }
    if (*config.org == *org) return {};
    return std::unexpected("servidor de outra organização (" + *org + ")");
  });
}

}  // namespace olvio

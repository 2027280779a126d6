// Certificate chains through the verifier, the organisation check included.
//
// Input: one byte of flags (RESIGN, VIA_INTERMEDIATE, PINNED, CONSTRAINED_CA), one byte giving the length of an organisation already
// learned (flag PINNED), that organisation, then the chain as pieces of a two-byte
// big-endian length and that many bytes of DER: the leaf first, then intermediates.
// A random chain never carries a valid signature, so with flag RESIGN the leaf (and,
// with VIA_INTERMEDIATE, the first intermediate) is re-issued by keys made at
// start-up: the fuzzer then shapes names, dates and extensions of a chain whose
// signatures hold, and reaches the path and organisation steps. With CONSTRAINED_CA
// the trusted CA is the same key under name constraints. The CA and its key exist
// only in memory.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "fuzz_check.hpp"
#include "tls/openssl_handles.hpp"
#include "tls/verifier.hpp"

namespace {

constexpr std::uint8_t RESIGN = 1, VIA_INTERMEDIATE = 2, PINNED = 4, CONSTRAINED_CA = 8;
constexpr const char* NAME_CONSTRAINTS = "critical,excluded;DNS:proibido.local,excluded;IP:10.0.0.0/255.0.0.0";
constexpr std::size_t MAX_PIECES = 9;
// 2030-01-01: inside the seeds' validity whatever the machine's clock says.
constexpr std::time_t NOW = 1893456000;

struct Authority {
  olvio::KeyPtr ca_key, intermediate_key;
  olvio::X509Ptr ca;
  std::string ca_der, constrained_ca_der;
};
const Authority* authority = nullptr;

std::string to_der(X509* cert) {
  unsigned char* out = nullptr;
  const int length = i2d_X509(cert, &out);
  if (length <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return der;
}

olvio::X509Ptr from_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return olvio::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

olvio::KeyPtr p256_key() {
  olvio::KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  FUZZ_CHECK(key != nullptr);
  return key;
}

// A self-signed P-256 CA without a subject key identifier, so that an authority key
// identifier left in a fuzzed certificate does not decide the path on its own.
olvio::X509Ptr make_ca(EVP_PKEY* key, const char* name_constraints) {
  olvio::X509Ptr made(X509_new());
  X509* ca = made.get();
  X509_NAME* name = X509_get_subject_name(ca);
  std::time_t now = NOW;
  FUZZ_CHECK(X509_set_version(ca, X509_VERSION_3) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(ca), 1) == 1 &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("Fuzz CA"), -1, -1, 0) == 1 &&
             X509_set_issuer_name(ca, name) == 1 && X509_time_adj_ex(X509_getm_notBefore(ca), -3650, 0, &now) &&
             X509_time_adj_ex(X509_getm_notAfter(ca), 3650, 0, &now) && X509_set_pubkey(ca, key) == 1);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, ca, ca, nullptr, nullptr, 0);
  std::vector<std::pair<int, const char*>> extensions{{NID_basic_constraints, "critical,CA:TRUE"},
                                                      {NID_key_usage, "critical,keyCertSign,cRLSign"}};
  if (name_constraints) extensions.emplace_back(NID_name_constraints, name_constraints);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    FUZZ_CHECK(extension != nullptr && X509_add_ext(ca, extension, -1) == 1);
    X509_EXTENSION_free(extension);
  }
  FUZZ_CHECK(X509_sign(ca, key, EVP_sha256()) > 0);
  return made;
}

Authority* make_authority() {
  auto* made = new Authority{p256_key(), p256_key(), {}, {}, {}};
  made->ca = make_ca(made->ca_key.get(), nullptr);
  made->ca_der = to_der(made->ca.get());
  made->constrained_ca_der = to_der(make_ca(made->ca_key.get(), NAME_CONSTRAINTS).get());
  FUZZ_CHECK(!made->ca_der.empty() && !made->constrained_ca_der.empty());
  return made;
}

// The certificate in der, issued again by issuer with issuer_key; key, when given,
// replaces its public key. Unparsable DER is passed on as it is.
std::string reissue(const std::string& der, X509* issuer, EVP_PKEY* issuer_key, EVP_PKEY* key) {
  olvio::X509Ptr cert = from_der(der);
  if (!cert) return der;
  if (key && X509_set_pubkey(cert.get(), key) != 1) return der;
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1) return der;
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return der;
  const std::string again = to_der(cert.get());
  return again.empty() ? der : again;
}

struct Outcome {
  std::expected<void, std::string> verdict;
  std::optional<std::string> org;  // what Config holds afterwards
};

Outcome verify(const std::string& ca_der, std::optional<std::string> org, const std::vector<std::string>& pieces) {
  olvio::Config config;
  config.org = std::move(org);
  const olvio::Verifier verifier{ca_der, std::make_shared<olvio::Guarded<olvio::Config>>(config)};
  const std::vector<std::string> intermediates(pieces.begin() + 1, pieces.end());
  auto verdict = olvio::verify_server_chain(verifier, pieces[0], intermediates, NOW);
  return {std::move(verdict), verifier.config->with_locked([](const olvio::Config& c) { return c.org; })};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Learning an organisation saves cliente.json; under /dev/null that save fails
  // silently, as it would on a read-only disk, instead of writing a real file.
  setenv("XDG_CONFIG_HOME", "/dev/null", 1);
  authority = make_authority();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  const std::uint8_t flags = data[0];
  std::size_t at = 2 + data[1];
  if (at > size) return -1;
  std::optional<std::string> pinned;
  if (flags & PINNED) pinned = std::string(olvio::fuzz::as_text(data + 2, data[1]));

  std::vector<std::string> pieces;
  while (at + 2 <= size && pieces.size() < MAX_PIECES) {
    const std::size_t length = std::min<std::size_t>(data[at] << 8 | data[at + 1], size - at - 2);
    pieces.emplace_back(olvio::fuzz::as_text(data + at + 2, length));
    at += 2 + length;
  }
  if (pieces.empty()) return -1;

  if (flags & RESIGN) {
    X509* ca = authority->ca.get();
    EVP_PKEY* ca_key = authority->ca_key.get();
    if ((flags & VIA_INTERMEDIATE) && pieces.size() > 1) {
      EVP_PKEY* intermediate_key = authority->intermediate_key.get();
      pieces[1] = reissue(pieces[1], ca, ca_key, intermediate_key);
      if (olvio::X509Ptr intermediate = from_der(pieces[1]))
        pieces[0] = reissue(pieces[0], intermediate.get(), intermediate_key, nullptr);
    } else {
      pieces[0] = reissue(pieces[0], ca, ca_key, nullptr);
    }
  }

  const std::string& ca_der = flags & CONSTRAINED_CA ? authority->constrained_ca_der : authority->ca_der;
  const Outcome first = verify(ca_der, pinned, pieces);
  if (pinned) {
    FUZZ_CHECK(first.org == pinned);  // a known organisation is never replaced
  } else if (first.verdict) {
    FUZZ_CHECK(first.org.has_value());  // first contact learns the certificate's
  } else {
    FUZZ_CHECK(!first.org.has_value());  // a refused chain teaches nothing
  }
  if (!first.verdict) return 0;

  // The organisation an accepted chain left in Config accepts it again; any other refuses it.
  if (!pinned) {
    const Outcome again = verify(ca_der, first.org, pieces);
    FUZZ_CHECK(again.verdict && again.org == first.org);
  }
  const Outcome elsewhere = verify(ca_der, *first.org + "x", pieces);
  FUZZ_CHECK(!elsewhere.verdict && elsewhere.verdict.error() == "servidor de outra organização (" + *first.org + ")");
  return 0;
}

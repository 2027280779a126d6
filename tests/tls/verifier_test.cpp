/*
 * Tests certificate verification in two ways: by handing DER certificates straight to
 * verify_server_chain, and through TLS handshakes configured by create_local_tls_config. A
 * CertShape describes a certificate, issue() builds and signs it, and small helpers pack the
 * results into a Presented or a ServerChain. Two tables pair such chains with expected outcomes.
 * Tests share one lazily built Pki but get separate settings homes, since an accepted first
 * contact saves the server's organisation. The Config is shared with the verifier by pointer, so a
 * test can read back what was learned.
 */
#include "tls/verifier.hpp"
#include "tls/openssl_handles.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/restaurant_simulator.hpp"
#include "support/save_watch.hpp"
#include "support/settings_home.hpp"
#include "tls/tls_config.hpp"
#ifdef _WIN32
#include "platform/folders.hpp"
#endif

namespace olvio {
namespace {

using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;

constexpr std::time_t DAY = 24 * 60 * 60;
// Read once, so that the validity dates in the shapes and the time passed to the verifier count
// from the same instant however long the run takes.
const std::time_t NOW = std::time(nullptr);
// The shipped CA's validity, 2026-10-13 16:45:33 to 2046-10-09 16:45:33 UTC.
constexpr std::time_t SHIPPED_NOT_BEFORE = 1791909933;
constexpr std::time_t SHIPPED_NOT_AFTER = 2422716333;

// Throws instead of using an ASSERT macro, because those need a function that returns void and
// most of the helpers below return a value. The prefix tells a broken setup from a wrong verdict.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

enum class KeyKind { P256, Ed25519, Rsa1024, Rsa2048 };

// The arguments after the type name depend on it: a curve name for EC, a size in bits for RSA, and
// none for Ed25519.
KeyPtr make_key(KeyKind kind) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case KeyKind::P256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyKind::Ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyKind::Rsa1024:
      // The size is read through a C variadic call as a size_t, so a plain int literal here would
      // have the wrong type.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024});
      break;
    case KeyKind::Rsa2048:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
      break;
  }
  // Catches a failed generation as well as a kind that the switch does not handle, since key
  // starts as null.
  require(key != nullptr, "key generation");
  return KeyPtr(key);
}

struct AltName {
  int type;  // GEN_URI or GEN_DNS (text), GEN_IPADD (address bytes)
  std::string value;
};
AltName uri(std::string value) { return {GEN_URI, std::move(value)}; }

// An extension whose bytes go into the certificate unchecked, which allows contents that do not
// decode and a second copy of an extension already there.
struct RawExtension {
  const char* oid;
  std::string der;
  bool critical;
};

// The defaults describe a server certificate that is valid now, from a day ago until 30 days
// ahead, with a P-256 key and no optional extensions. A case changes just the fields it is about,
// so an unexpected verdict points at those.
struct CertShape {
  std::string common_name = "servidor";
  KeyKind key = KeyKind::P256;
  std::time_t not_before = NOW - DAY;
  std::time_t not_after = NOW + 30 * DAY;
  // X509V3 configuration values; empty leaves the extension out.
  std::string basic_constraints;
  std::string key_usage;
  std::string extended_key_usage;
  std::string name_constraints;
  std::vector<AltName> alt_names;  // empty: no subjectAltName extension
  std::vector<RawExtension> raw_extensions;
  const EVP_MD* digest = EVP_sha256();  // ignored for Ed25519 issuers
};

// Move-only, as it owns both handles. The key may be null for a certificate read from a file;
// der() does not touch it, but such a value cannot act as an issuer.
struct Issued {
  X509Ptr cert;
  KeyPtr key;
  std::string der() const {
    // With a null output pointer i2d_X509 allocates the buffer itself, so it has to be released
    // with OPENSSL_free once the bytes are copied.
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert.get(), &out);
    require(length > 0, "i2d_X509");
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    return der;
  }
};

// Writes the names in the order given, which matters to the cases where the first matching URN
// must win.
void add_alt_names(X509* cert, const std::vector<AltName>& alt_names) {
  GeneralNamesPtr names(GENERAL_NAMES_new());
  for (const AltName& alt : alt_names) {
    // An address is stored as raw octets and the text kinds as IA5String. ASN1_STRING_set does not
    // check the characters, so a URI with non-ASCII bytes can be built on purpose.
    ASN1_STRING* value = alt.type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    require(value && name && ASN1_STRING_set(value, alt.value.data(), static_cast<int>(alt.value.size())) == 1,
            "subjectAltName");
    // Ownership moves step by step: the name takes over value, then the stack takes over name, and
    // names frees the lot at the end. Freeing either one here would free it twice.
    GENERAL_NAME_set0_value(name, alt.type, value);
    sk_GENERAL_NAME_push(names.get(), name);
  }
  // This call refuses to add an extension that is already present, so a deliberate duplicate has
  // to go through add_raw_extension.
  require(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1, "add SAN");
}

void add_raw_extension(X509* cert, const RawExtension& raw) {
  // The 1 accepts the dotted numeric form only, so the identifier need not be one that OpenSSL has
  // a name for.
  ObjectPtr oid(OBJ_txt2obj(raw.oid, 1));
  OctetsPtr data(ASN1_OCTET_STRING_new());
  require(oid && data &&
              ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char*>(raw.der.data()),
                                    static_cast<int>(raw.der.size())) == 1,
          "raw extension");
  ExtensionPtr extension(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), raw.critical, data.get()));
  // Position -1 appends without looking for an extension of the same type, which is how
  // repeated_alt_names gets its second subjectAltName.
  require(extension && X509_add_ext(cert, extension.get(), -1) == 1, "add raw extension");
}

// A certificate for shape, signed by issuer (self-signed without one), 16-byte serial.
Issued issue(const CertShape& shape, const Issued* issuer) {
  // The steps run in a fixed order: names, dates and key first, then the extensions, some of which
  // are derived from them, and the signature last because it covers everything before it.
  Issued made{X509Ptr(X509_new()), make_key(shape.key)};
  X509* cert = made.cert.get();
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps DER from adding a leading zero byte, and setting the lowest bit
  // keeps the first byte from being zero. A first byte of 0x80 becomes 0x01 and 0xfe becomes 0x7f,
  // so the encoded serial stays exactly 16 bytes long.
  serial[0] = (serial[0] & 0x7f) | 0x01;
  BignumPtr serial_number(BN_bin2bn(serial, sizeof serial, nullptr));
  X509_NAME* subject = X509_get_subject_name(cert);
  const auto* org = reinterpret_cast<const unsigned char*>("Olvio");
  const auto* common_name = reinterpret_cast<const unsigned char*>(shape.common_name.c_str());
  // The subject pointer refers to the name inside the certificate, so its entries are added in
  // place. They must be complete before X509_set_issuer_name, which copies that same name when the
  // certificate signs itself; the && chain guarantees the order.
  require(X509_set_version(cert, X509_VERSION_3) == 1 && serial_number &&
              BN_to_ASN1_INTEGER(serial_number.get(), X509_get_serialNumber(cert)) &&
              X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, org, -1, -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, common_name, -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : subject) == 1 &&
              ASN1_TIME_set(X509_getm_notBefore(cert), shape.not_before) &&
              ASN1_TIME_set(X509_getm_notAfter(cert), shape.not_after) && X509_set_pubkey(cert, made.key.get()) == 1,
          "certificate fields");

  X509V3_CTX context;
  // A self-signed certificate stands as its own issuer in this context, from which the key
  // identifier extensions are worked out.
  X509V3_set_ctx(&context, issuer ? issuer->cert.get() : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    // An empty value means that the shape leaves this extension out.
    if (value.empty()) return;
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    require(extension && X509_add_ext(cert, extension.get(), -1) == 1, "extension");
  };
  add(NID_basic_constraints, shape.basic_constraints);
  add(NID_key_usage, shape.key_usage);
  // The identifier is a hash of the subject's public key, so the key must already be set at this
  // point.
  add(NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier and fails if there is none; certificates made by
  // this function have one. A self-signed certificate goes without.
  if (issuer) add(NID_authority_key_identifier, "keyid:always");
  add(NID_ext_key_usage, shape.extended_key_usage);
  add(NID_name_constraints, shape.name_constraints);
  if (!shape.alt_names.empty()) add_alt_names(cert, shape.alt_names);
  // Raw extensions come after the regular ones, so a raw subjectAltName ends up as the second one
  // when the shape also lists alt_names.
  for (const RawExtension& raw : shape.raw_extensions) add_raw_extension(cert, raw);

  EVP_PKEY* signer = issuer ? issuer->key.get() : made.key.get();
  // Ed25519 hashes internally, and X509_sign wants a null digest for it. The signer's key decides
  // this, not the key being certified.
  const EVP_MD* digest = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519 ? nullptr : shape.digest;
  require(X509_sign(cert, signer, digest) > 0, "sign");
  return made;
}

// The shape of the CA the client ships with.
CertShape shipped_ca_shape() {
  CertShape shape;
  shape.common_name = "Olvio \u00b7 rede local";
  // These dates are fixed while NOW moves, so the CA may well be outside its validity when the
  // tests run. That does not disturb them, because the anchor's dates are not checked, as
  // anchor_expired expects.
  shape.not_before = SHIPPED_NOT_BEFORE;
  shape.not_after = SHIPPED_NOT_AFTER;
  // Applied to the anchor, pathlen:0 would forbid any intermediate. The through_intermediate case
  // still expects acceptance, because the anchor's basic constraints do not count.
  shape.basic_constraints = "critical,CA:TRUE,pathlen:0";
  shape.key_usage = "critical,digitalSignature,keyCertSign,cRLSign";
  return shape;
}

// Sets no path length, so one intermediate can sign another, as the case with an upper and a lower
// one does.
CertShape intermediate_shape(KeyKind key = KeyKind::P256) {
  CertShape shape;
  shape.common_name = "Olvio intermediaria";
  shape.key = key;
  shape.basic_constraints = "critical,CA:TRUE";
  shape.key_usage = "critical,keyCertSign,cRLSign";
  return shape;
}

// Passing an empty list gives a certificate without subjectAltName, whereas leaving the argument
// out gives the usual cantina-central URN.
CertShape server_shape(std::vector<AltName> alt_names = {uri("urn:olvio:org:cantina-central")}) {
  CertShape shape;
  shape.alt_names = std::move(alt_names);
  return shape;
}

// The members are initialised in declaration order, and intermediate is signed with ca, so ca has
// to stay above it.
struct Pki {
  Issued ca = issue(shipped_ca_shape(), nullptr);
  Issued foreign_ca = issue(shipped_ca_shape(), nullptr);  // same names, another key
  Issued intermediate = issue(intermediate_shape(), &ca);
};

// Built on the first call and kept for the whole run. That saves generating keys for each test and
// puts the chains of different cases under the same CA.
const Pki& pki() {
  static const Pki made;
  return made;
}

// What one verification is given: the Verifier's CA and the server's chain.
struct Presented {
  // All of these are DER bytes. The intermediates stand in the order a server sends them, the
  // leaf's issuer first, and the CA is not repeated among them.
  std::string ca;
  std::string leaf;
  std::vector<std::string> intermediates;
};

// The plain case: the shape is signed directly by the shared CA, and nothing is sent between the
// two.
Presented by_ca(const CertShape& shape) { return {pki().ca.der(), issue(shape, &pki().ca).der(), {}}; }

// For cases about the anchor itself: it makes a fresh CA from the given shape and signs a normal
// server certificate with it. The anchor's key can be dropped on return, since verification needs
// just the certificates.
Presented by_anchor(const CertShape& anchor_shape) {
  const Issued anchor = issue(anchor_shape, nullptr);
  return {anchor.der(), issue(server_shape(), &anchor).der(), {}};
}

// The leaf is signed by the given intermediate, which is sent along, while the shared CA remains
// the anchor.
Presented via_intermediate(const Issued& intermediate, const CertShape& shape = server_shape()) {
  return {pki().ca.der(), issue(shape, &intermediate).der(), {intermediate.der()}};
}

// Each test gets its own settings home, so saves land in a fresh cliente.json.
class ConfigHome : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without a home
  // of its own.
  void SetUp() override { ASSERT_FALSE(home_.dir().empty()); }
  std::filesystem::path cliente_json() const { return home_.cliente_json(); }
  std::string saved_text() const { return test::read_text(cliente_json()); }

  test::SettingsHome home_;
};

// The optional fields work together. Without rejection the chain must be accepted, and without
// pinned as well it is a first contact, for which learned must be filled in. When pinned is set,
// learned is not looked at.
struct ChainCase {
  const char* name;
  // A function and not a ready value, so the keys and certificates are made inside the running
  // test, where an exception counts as that test's failure, and not during static initialisation.
  Presented (*present)();
  std::optional<std::string> pinned = std::nullopt;     // Config.org before the verification
  std::optional<std::string> rejection = std::nullopt;  // none: accepted
  std::optional<std::string> learned = std::nullopt;    // Config.org after an accepted first contact
  bool library_text_follows = false;                    // rejection is a prefix of OpenSSL's own text
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a dump
// of the object's bytes.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

Config with_org(std::optional<std::string> org) {
  Config config;
  config.org = std::move(org);
  return config;
}

// Must stay above CHAIN_CASES, which copies it during static initialisation; within one source
// file that runs from top to bottom.
const std::string NO_ORG = "certificado sem a organização";

// Designated initialisers must follow the order of the fields in ChainCase. Cases with neither
// pinned nor rejection also exercise saving the learned organisation.
const ChainCase CHAIN_CASES[] = {
    // The organisation URN.
    {.name = "org_learned", .present = [] { return by_ca(server_shape()); }, .learned = "cantina-central"},
    {.name = "empty_org_learned",
     .present = [] { return by_ca(server_shape({uri("urn:olvio:org:")})); },
     .learned = ""},
    {.name = "first_of_several_urns",
     .present =
         [] {
           // The https URI lacks the prefix and is passed over; of the two URNs that carry it the
           // first wins, so the third entry must not be learned.
           return by_ca(server_shape(
               {uri("https://olvio.com.br/"), uri("urn:olvio:org:primeira"), uri("urn:olvio:org:segunda")}));
         },
     .learned = "primeira"},
    {.name = "near_misses_skipped_before_urn",
     .present =
         [] {
           // The first entry lacks the final colon and the second differs in case, so the search
           // has to go on to the third and learn b.
           return by_ca(server_shape({uri("urn:olvio:org"), uri("URN:OLVIO:ORG:a"), uri("urn:olvio:org:b")}));
         },
     .learned = "b"},
    {.name = "thirteen_byte_prefix",
     .present = [] { return by_ca(server_shape({uri("urn:olvio:org")})); },
     .rejection = NO_ORG},
    {.name = "prefix_in_other_case",
     .present = [] { return by_ca(server_shape({uri("urn:Olvio:org:cantina")})); },
     .rejection = NO_ORG},
    {.name = "no_alt_names", .present = [] { return by_ca(server_shape({})); }, .rejection = NO_ORG},
    {.name = "dns_name_only",
     .present =
         [] {
           return by_ca(server_shape({{GEN_DNS, "olvio-servidor.local"}}));
         },
     .rejection = NO_ORG},
    {.name = "non_ascii_uri",
     .present = [] { return by_ca(server_shape({uri("urn:olvio:org:caf\xc3\xa9")})); },
     .rejection = NO_ORG},
    {.name = "undecodable_alt_names",
     .present =
         [] {
           // The empty list leaves out the regular subjectAltName, so the raw one below is the
           // only one in the certificate.
           CertShape shape = server_shape({});
           // The URI's length runs past the end of the extension.
           shape.raw_extensions = {{"2.5.29.17", {'\x30', '\x04', '\x86', '\x07', 'a', 'b'}, false}};
           return by_ca(shape);
         },
     .rejection = NO_ORG},
    {.name = "repeated_alt_names",
     .present =
         [] {
           // The regular extension with its good URN stays and the raw one is added to it. The
           // duplicate must fail as a certificate error, before the URN can count.
           CertShape shape = server_shape();
           shape.raw_extensions = {{"2.5.29.17", {'\x30', '\x03', '\x86', '\x01', 'a'}, false}};
           return by_ca(shape);
         },
     .rejection = "certificado: invalid or inconsistent certificate extension"},
    {.name = "unrelated_dns_and_ip_names_ignored",
     .present =
         [] {
           // No host name or address is compared: the DNS and IP entries name some other machine,
           // yet the organisation is still learned.
           return by_ca(server_shape({{GEN_DNS, "outro.example"},
                                      {GEN_IPADD, {'\x0a', '\x00', '\x00', '\x63'}},
                                      uri("urn:olvio:org:cantina-central")}));
         },
     .learned = "cantina-central"},
    // The pinned organisation, compared byte for byte.
    {.name = "pinned_org_matches", .present = [] { return by_ca(server_shape()); }, .pinned = "cantina-central"},
    {.name = "pinned_org_in_other_case",
     .present = [] { return by_ca(server_shape({uri("urn:olvio:org:Cantina-Central")})); },
     .pinned = "cantina-central",
     .rejection = "servidor de outra organização (Cantina-Central)"},
    {.name = "pinned_empty_org_refuses_others",
     .present = [] { return by_ca(server_shape()); },
     .pinned = "",
     .rejection = "servidor de outra organização (cantina-central)"},
    // Validity and usage of the server's certificates.
    {.name = "expired",
     .present =
         [] {
           CertShape shape = server_shape();
           // The start moves back too, since by default it is NOW - DAY, the very moment chosen
           // for the end.
           shape.not_before = NOW - 30 * DAY;
           shape.not_after = NOW - DAY;
           return by_ca(shape);
         },
     .rejection = "certificado: certificate has expired"},
    {.name = "not_yet_valid",
     .present =
         [] {
           CertShape shape = server_shape();
           // The default end, 30 days ahead, still lies after this start, so the start date is the
           // sole problem.
           shape.not_before = NOW + DAY;
           return by_ca(shape);
         },
     .rejection = "certificado: certificate is not yet valid"},
    {.name = "key_usage_without_server_auth",
     .present =
         [] {
           CertShape shape = server_shape();
           // A certificate without this extension is accepted in the other cases; once it is
           // present, it must list serverAuth.
           shape.extended_key_usage = "clientAuth,emailProtection";
           return by_ca(shape);
         },
     .rejection = "certificado: unsuitable certificate purpose"},
    {.name = "key_usage_with_server_auth",
     .present =
         [] {
           CertShape shape = server_shape();
           shape.extended_key_usage = "clientAuth,serverAuth";
           return by_ca(shape);
         },
     .learned = "cantina-central"},
    {.name = "leaf_is_a_ca",
     .present =
         [] {
           CertShape shape = server_shape();
           // The chain and URN are otherwise good: a certificate marked as a CA may not serve as
           // the server's own.
           shape.basic_constraints = "critical,CA:TRUE";
           return by_ca(shape);
         },
     .rejection = "certificado: invalid non-CA certificate (has CA markings)"},
    // The path to the CA.
    {.name = "through_intermediate",
     .present = [] { return via_intermediate(pki().intermediate); },
     .learned = "cantina-central"},
    {.name = "intermediate_not_sent",
     .present =
         [] {
           // The issuer is a real intermediate below the CA, but the list is empty, so the path
           // cannot be completed.
           return Presented{pki().ca.der(), issue(server_shape(), &pki().intermediate).der(), {}};
         },
     .rejection = "certificado: unable to get local issuer certificate"},
    // Every certificate between the server's and the anchor must be a CA by its
    // basicConstraints; a keyUsage that allows keyCertSign is not enough.
    {.name = "intermediate_without_basic_constraints",
     .present =
         [] {
           CertShape shape = intermediate_shape();
           shape.basic_constraints.clear();
           return via_intermediate(issue(shape, &pki().ca));
         },
     .rejection = "certificado: invalid CA certificate"},
    {.name = "intermediate_not_a_ca",
     .present =
         [] {
           CertShape shape = intermediate_shape();
           shape.basic_constraints = "critical,CA:FALSE";
           return via_intermediate(issue(shape, &pki().ca));
         },
     .rejection = "certificado: invalid CA certificate"},
    {.name = "intermediate_basic_constraints_not_critical",
     .present =
         [] {
           CertShape shape = intermediate_shape();
           // Differs from the accepted shape just in the missing critical flag, which is not
           // required for the CA marking to count.
           shape.basic_constraints = "CA:TRUE";
           return via_intermediate(issue(shape, &pki().ca));
         },
     .learned = "cantina-central"},
    {.name = "upper_intermediate_without_basic_constraints",
     .present =
         [] {
           // Puts the fault two steps above the leaf. The lower intermediate is in order, so
           // checking just the leaf's direct issuer would let this chain through.
           CertShape upper_shape = intermediate_shape();
           upper_shape.basic_constraints.clear();
           const Issued upper = issue(upper_shape, &pki().ca);
           const Issued lower = issue(intermediate_shape(), &upper);
           return Presented{pki().ca.der(), issue(server_shape(), &lower).der(), {lower.der(), upper.der()}};
         },
     .rejection = "certificado: invalid CA certificate"},
    {.name = "expired_intermediate",
     .present =
         [] {
           CertShape shape = intermediate_shape();
           // The default start is also NOW - DAY, so this intermediate was valid for a single
           // instant a day ago, while the leaf below it is valid now.
           shape.not_after = NOW - DAY;
           return via_intermediate(issue(shape, &pki().ca));
         },
     .rejection = "certificado: certificate has expired"},
    {.name = "foreign_ca_with_same_names",
     .present =
         [] {
           // The foreign CA has the same subject name as the real one, so the name of the issuer
           // fits and it takes the signature check to tell them apart.
           return Presented{pki().ca.der(), issue(server_shape(), &pki().foreign_ca).der(), {}};
         },
     .rejection = "certificado: certificate signature failure"},
    {.name = "foreign_ca_sent_as_intermediate",
     .present =
         [] {
           // Sending the foreign CA along must not turn it into an anchor; only the CA given to
           // the Verifier is one.
           return Presented{pki().ca.der(), issue(server_shape(), &pki().foreign_ca).der(), {pki().foreign_ca.der()}};
         },
     .rejection = "certificado: certificate signature failure"},
    // The allowed signature algorithms.
    {.name = "rsa_2048_leaf",
     .present =
         [] {
           CertShape shape = server_shape();
           // This changes the server's own key, while the signature on the certificate is still
           // made by the CA's P-256 key. It therefore covers an RSA key in the leaf, not an RSA
           // signature in the chain.
           shape.key = KeyKind::Rsa2048;
           return by_ca(shape);
         },
     .learned = "cantina-central"},
    {.name = "ed25519_intermediate",
     .present = [] { return via_intermediate(issue(intermediate_shape(KeyKind::Ed25519), &pki().ca)); },
     .learned = "cantina-central"},
    {.name = "ecdsa_with_sha512",
     .present =
         [] {
           CertShape shape = server_shape();
           // The digest is used by the signer, here the CA's P-256 key. The same key with SHA-256
           // is accepted throughout the table, so it is the pairing that is refused.
           shape.digest = EVP_sha512();
           return by_ca(shape);
         },
     .rejection = "certificado: signature algorithm not allowed (ecdsa-with-SHA512 by a 256-bit EC key)"},
    {.name = "rsa_1024_intermediate",
     .present = [] { return via_intermediate(issue(intermediate_shape(KeyKind::Rsa1024), &pki().ca)); },
     .rejection = "certificado: signature algorithm not allowed (RSA-SHA256 by a 1024-bit RSA key)"},
    // Only the anchor's subject, key and name constraints count.
    {.name = "anchor_expired",
     .present =
         [] {
           CertShape shape = shipped_ca_shape();
           // Both dates move, so the interval is well formed and lies wholly in the past.
           shape.not_before = NOW - 60 * DAY;
           shape.not_after = NOW - 30 * DAY;
           return by_anchor(shape);
         },
     .learned = "cantina-central"},
    {.name = "anchor_without_ca_extensions",
     .present =
         [] {
           CertShape shape = shipped_ca_shape();
           shape.basic_constraints.clear();
           shape.key_usage.clear();
           return by_anchor(shape);
         },
     .learned = "cantina-central"},
    {.name = "anchor_key_usage_without_cert_sign",
     .present =
         [] {
           CertShape shape = shipped_ca_shape();
           shape.key_usage = "critical,digitalSignature";
           return by_anchor(shape);
         },
     .learned = "cantina-central"},
    {.name = "anchor_unknown_critical_extension",
     .present =
         [] {
           CertShape shape = shipped_ca_shape();
           // In an ordinary chain certificate an unknown critical extension must cause a refusal;
           // in the anchor it is ignored.
           shape.raw_extensions = {{"1.3.6.1.4.1.55555.1", {'\x05', '\x00'}, true}};
           return by_anchor(shape);
         },
     .learned = "cantina-central"},
    {.name = "anchor_name_constraints_apply",
     .present =
         [] {
           CertShape anchor_shape = shipped_ca_shape();
           // Permits only DNS names below .loja.example. The leaf's servidor.outra.example falls
           // outside that and is refused, whereas its URI is untouched because the constraint
           // covers DNS names alone.
           anchor_shape.name_constraints = "critical,permitted;DNS:.loja.example";
           const Issued anchor = issue(anchor_shape, nullptr);
           const CertShape shape =
               server_shape({{GEN_DNS, "servidor.outra.example"}, uri("urn:olvio:org:cantina-central")});
           return Presented{anchor.der(), issue(shape, &anchor).der(), {}};
         },
     .rejection = "certificado: permitted subtree violation"},
    // Input that is not a certificate.
    {.name = "unreadable_ca",
     .present =
         [] {
           // The leaf is a good one, so the failure can come only from the CA bytes.
           return Presented{"not a certificate", by_ca(server_shape()).leaf, {}};
         },
     .rejection = "CA: ",
     .library_text_follows = true},
    {.name = "ca_with_trailing_byte",
     .present =
         [] {
           // A DER parser stops at the end of the certificate and would report success, so the
           // leftover byte has to be noticed separately. Here just one zero byte is added.
           return Presented{pki().ca.der() + '\0', by_ca(server_shape()).leaf, {}};
         },
     .rejection = "CA: trailing data after the certificate"},
    {.name = "truncated_leaf",
     .present =
         [] {
           // The first 100 bytes end in the middle of the certificate, so its outer length
           // promises more data than there is.
           return Presented{pki().ca.der(), by_ca(server_shape()).leaf.substr(0, 100), {}};
         },
     .rejection = "certificado: ",
     .library_text_follows = true},
};

class VerifyChain : public ConfigHome, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(VerifyChain, Outcome) {
  const ChainCase& c = GetParam();
  const Presented presented = c.present();
  // The test keeps its own pointer to the Config handed to the Verifier, so it can see afterwards
  // whether the organisation was changed.
  auto config = std::make_shared<Guarded<Config>>(with_org(c.pinned));

  const auto verdict =
      verify_server_chain(Verifier{presented.ca, config}, presented.leaf, presented.intermediates, NOW);

  if (!c.rejection) {
    // The streamed text is evaluated only when the expectation fails, and an error is then present
    // to read.
    EXPECT_TRUE(verdict) << verdict.error();
  } else if (!verdict) {
    if (c.library_text_follows) {
      EXPECT_TRUE(verdict.error().starts_with(*c.rejection)) << verdict.error();
      // The message must be longer than the prefix, which proves that the library's reason was
      // really appended.
      EXPECT_GT(verdict.error().size(), c.rejection->size()) << verdict.error();
    } else {
      EXPECT_EQ(verdict.error(), *c.rejection);
    }
  } else {
    ADD_FAILURE() << "accepted, expected " << *c.rejection;
  }
  // A rejection changes nothing; only a first contact writes the file.
  const bool first_contact = !c.rejection && !c.pinned;
  // For org_learned the value goes from none to cantina-central and the file appears. For expired
  // it stays none, and for pinned_org_matches it stays as pinned; neither of these two creates a
  // file.
  EXPECT_EQ(config->copy().org, first_contact ? c.learned : c.pinned);
  EXPECT_EQ(std::filesystem::exists(cliente_json()), first_contact);
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, VerifyChain, ::testing::ValuesIn(CHAIN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The certificates of testbed/pki.py, whose manifest gives the verdict each one must
// get (the peer, discovery and window tests rely on those verdicts): as the server
// sends them, its own first and then its chain, in DER.
std::vector<std::string> der_certificates(const std::filesystem::path& pem) {
  // Returns the certificates in file order. A null result ends the loop, whether at the end of the
  // file or at a block that cannot be read, so callers have to check the count where it matters.
  std::vector<std::string> found;
  BioPtr in(BIO_new_file(pem.string().c_str(), "r"));
  require(in != nullptr, "open PEM");
  while (X509Ptr cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)})
    found.push_back(Issued{std::move(cert), nullptr}.der());
  // The failed read leaves an entry in this thread's OpenSSL error queue, which would otherwise be
  // there when a later check reports its own error.
  ERR_clear_error();  // the end of the file
  return found;
}

// Reduces a verdict to the short words used in the manifest. The prefix "certificado: " includes
// the colon, so it does not swallow NO_ORG. An error that fits no group is returned whole and
// shows up in the failed comparison.
std::string verdict_kind(const std::expected<void, std::string>& verdict) {
  if (verdict) return "accept";
  if (verdict.error().starts_with("certificado: ")) return "certificate";
  if (verdict.error() == NO_ORG) return "no-org";
  if (verdict.error().starts_with("servidor de outra organização (")) return "other-org";
  return verdict.error();
}

using TestPkiServers = ConfigHome;

TEST_F(TestPkiServers, GetTheirManifestVerdict) {
  const test::TestPki* test_pki = test::test_pki();
  ASSERT_NE(test_pki, nullptr) << "testbed/pki.py failed";
  for (const auto& [name, entry] : test_pki->manifest["servers"].items()) {
    SCOPED_TRACE(name);
    std::vector<std::string> chain = der_certificates(test_pki->file(entry["cert"].get<std::string>()));
    // The server's file must hold exactly one certificate, because chain[0] is taken as the leaf
    // and everything after it as intermediates.
    ASSERT_EQ(chain.size(), 1u);
    // A server without intermediates has no string here, and its chain stays at one certificate.
    if (entry["chain"].is_string())
      for (std::string& der : der_certificates(test_pki->file(entry["chain"].get<std::string>())))
        chain.push_back(std::move(der));
    const std::vector<std::string> intermediates(chain.begin() + 1, chain.end());

    // Every server is judged twice, with the organisation pinned and then without. Each pass gets
    // a fresh Config, so nothing learned in one verification affects the next.
    for (const bool first_contact : {false, true}) {
      auto config = std::make_shared<Guarded<Config>>(with_org(first_contact ? std::nullopt
                                                                             : std::optional(test_pki->org())));
      const auto verdict = verify_server_chain(Verifier{test_pki->ca_der, config}, chain[0], intermediates, NOW);
      EXPECT_EQ(verdict_kind(verdict), entry[first_contact ? "first_contact" : "outcome"].get<std::string>())
          << (first_contact ? "first contact: " : "") << (verdict ? "accepted" : verdict.error());
      // The manifest's message belongs to the pinned pass and is compared as a prefix, so the
      // error may carry more text after it.
      if (!first_contact && !verdict && entry["message"].is_string()) {
        EXPECT_TRUE(verdict.error().starts_with(entry["message"].get<std::string>())) << verdict.error();
      }
    }
  }
}

using VerifyTime = ConfigHome;

// Turns a verdict into text, so that a failed comparison prints the reason instead of a bare true
// or false.
std::string outcome(const std::expected<void, std::string>& verdict) { return verdict ? "accepted" : verdict.error(); }

TEST_F(VerifyTime, IsTheCallersNotTheClock) {
  const Verifier verifier{pki().ca.der(), std::make_shared<Guarded<Config>>()};
  const std::string leaf = issue(server_shape(), &pki().ca).der();  // valid from a day ago for 30 days
  // The certificate ends at NOW + 30 days and starts at NOW - 1 day, so both chosen times miss it
  // by one day. The real clock lies inside the validity, so using it would accept the certificate
  // both times.
  EXPECT_EQ(outcome(verify_server_chain(verifier, leaf, {}, NOW + 31 * DAY)), "certificado: certificate has expired");
  EXPECT_EQ(outcome(verify_server_chain(verifier, leaf, {}, NOW - 2 * DAY)),
            "certificado: certificate is not yet valid");
}

using OrganisationPinning = ConfigHome;

TEST_F(OrganisationPinning, FirstContactIsSavedAndLaterServersCompared) {
  // The other fields are filled in as well, to show that learning the organisation leaves them as
  // they were, in memory and in the file.
  auto config = std::make_shared<Guarded<Config>>(Config{std::nullopt, "192.168.0.3", std::nullopt, true});
  const Verifier verifier{pki().ca.der(), config};
  const std::string ours = issue(server_shape(), &pki().ca).der();
  // Signed by the same CA as ours, so the organisation is the only ground for refusing it.
  const std::string theirs = issue(server_shape({uri("urn:olvio:org:outra")}), &pki().ca).der();

  ASSERT_TRUE(verify_server_chain(verifier, ours, {}, NOW));
  const Config learned{"cantina-central", "192.168.0.3", std::nullopt, true};
  EXPECT_EQ(config->copy(), learned);
  EXPECT_EQ(saved_text(), serialize_config(learned));

  const auto other = verify_server_chain(verifier, theirs, {}, NOW);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "servidor de outra organização (outra)");
  EXPECT_EQ(config->copy(), learned);
  // The file must still hold the first organisation, so a refused server must not be saved over
  // it.
  EXPECT_EQ(saved_text(), serialize_config(learned));

  // A refusal in between must not spoil the pinned value for the server that was learned first.
  EXPECT_TRUE(verify_server_chain(verifier, ours, {}, NOW));
}

TEST_F(OrganisationPinning, ConcurrentFirstContactsLearnExactlyOne) {
  constexpr int ROUNDS = 10;
  // The folder has to exist before it can be watched, and at this point no save has created it
  // yet.
  std::filesystem::create_directories(cliente_json().parent_path());
  const test::SaveWatch saves(cliente_json().parent_path());
  ASSERT_TRUE(saves.ok());
  const std::string orgs[2] = {"cantina-central", "padaria-norte"};
  const std::string leaves[2] = {issue(server_shape({uri("urn:olvio:org:" + orgs[0])}), &pki().ca).der(),
                                 issue(server_shape({uri("urn:olvio:org:" + orgs[1])}), &pki().ca).der()};

  for (int round = 0; round < ROUNDS; ++round) {
    // A new Config without an organisation makes every round a first contact, even though the file
    // of the previous round is still there.
    auto config = std::make_shared<Guarded<Config>>();
    const Verifier verifier{pki().ca.der(), config};
    // Not std::latch: the Windows build's libstdc++ waits on atomics without a futex
    // and can miss the wake-up, which hung this test under Wine now and then.
    std::promise<void> go;
    // One promise releases both threads, because each waits on the same shared future. It is
    // declared before the threads, whose destructors join, so it outlives them.
    const std::shared_future<void> start = go.get_future().share();
    std::expected<void, std::string> verdicts[2];
    std::jthread threads[2];
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop changes it. Each thread writes only its
      // own verdict, and these are read after the joins, so they need no lock.
      threads[i] = std::jthread([&, i] {
        start.wait();
        verdicts[i] = verify_server_chain(verifier, leaves[i], {}, NOW);
      });
    }
    // Holding the lock lets both verifications reach the organisation step and queue
    // on it, so they meet there instead of one finishing before the other starts.
    config->with_locked([&](Config&) {
      go.set_value();
      // The pause gives the threads time to queue up but does not guarantee it. The checks below
      // hold either way: a thread that arrives late simply compares against the organisation
      // already learned.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    for (auto& thread : threads) thread.join();

    // Exactly one must be accepted. Two acceptances would mean that both saw an empty
    // organisation, and two refusals that neither was learned.
    ASSERT_NE(verdicts[0].has_value(), verdicts[1].has_value()) << "round " << round;
    const int winner = verdicts[0] ? 0 : 1;
    // Either thread may win, so the expected text follows from the result: if index 0 wins, the
    // refusal must name padaria-norte, the loser's organisation.
    EXPECT_EQ(verdicts[1 - winner].error(), "servidor de outra organização (" + orgs[1 - winner] + ")");
    EXPECT_EQ(config->copy().org, orgs[winner]);
    // Memory and disk must agree on the winner; a mismatch would make the next start pin the other
    // organisation.
    EXPECT_EQ(load_config_from(cliente_json()).org, orgs[winner]);

    // The loser must not write, not even the same contents. One save is expected per round and not
    // a running total, so take has to count from its previous call.
    EXPECT_EQ(saves.take("cliente.json"), 1) << "round " << round;
  }
}

// Handshakes over a loopback socket pair against an OpenSSL server in a thread.

#ifdef _WIN32
using Fd = SOCKET;
void close_fd(Fd fd) { ::closesocket(fd); }
// Winsock takes these socket timeouts as a DWORD in milliseconds, where POSIX takes a timeval;
// both branches wait five seconds.
const DWORD SOCKET_TIMEOUT = 5000;

// Winsock has no socketpair: a connection over loopback.
void socket_pair(Fd fds[2]) {
  // Winsock must be started before the first socket call; the static does that once for the whole
  // process and remembers whether it worked.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  const SOCKET listening = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, so the system picks a free one at bind. getsockname
  // then writes the real port into the same variable, and connect uses it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // The chain stops at the first failure. Connecting before accepting works on one thread because
  // the listening socket's backlog completes the connection, so fds[0] is the connecting end and
  // fds[1] the accepted one.
  const bool made = started && listening != INVALID_SOCKET &&
                    ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(listening, 1) == 0 &&
                    ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                    (fds[0] = ::socket(AF_INET, SOCK_STREAM, 0)) != INVALID_SOCKET &&
                    ::connect(fds[0], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    (fds[1] = ::accept(listening, nullptr, nullptr)) != INVALID_SOCKET;
  ::closesocket(listening);
  if (!made) throw std::runtime_error("loopback socket pair");
}
#else
using Fd = int;
void close_fd(Fd fd) { ::close(fd); }
const timeval SOCKET_TIMEOUT{5, 0};

void socket_pair(Fd fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
}
#endif

// Holds whole Issued values and not DER, because the server needs the leaf's private key to
// complete a handshake.
struct ServerChain {
  Issued leaf;
  std::optional<Issued> intermediate;
};

// Filled in on the server thread. It may be read once handshake() has returned, because that joins
// the thread.
struct ClientHelloSeen {
  std::string signature_algorithms;  // the extension's list, without its length
  std::string supported_versions;
  bool session_ticket = false;
};

// Runs on the server when the ClientHello arrives. The extension data belongs to OpenSSL and is
// copied here; returning success lets the handshake go on as usual.
int record_client_hello(SSL* ssl, int*, void* arg) {
  auto* seen = static_cast<ClientHelloSeen*>(arg);
  const unsigned char* data = nullptr;
  std::size_t length = 0;
  // The list follows a two-byte length, so 18 bytes of schemes arrive as 20. The supported
  // versions below have a one-byte length, so 4 bytes arrive as 5.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &data, &length) == 1 && length >= 2)
    seen->signature_algorithms.assign(reinterpret_cast<const char*>(data) + 2, length - 2);
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &length) == 1 && length >= 1)
    seen->supported_versions.assign(reinterpret_cast<const char*>(data) + 1, length - 1);
  // Just the presence of the extension matters, as an empty one already tells the server that the
  // client supports tickets.
  seen->session_ticket = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &data, &length) == 1;
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Serves a single connection and reports nothing itself. If the setup or handshake fails it
// returns, the caller closes the socket, and the test sees the failure on the client side.
void serve_once(Fd fd, const ServerChain& chain, int max_version, ClientHelloSeen* seen) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), chain.leaf.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), chain.leaf.key.get()) != 1 ||
      (chain.intermediate && SSL_CTX_add1_chain_cert(ctx.get(), chain.intermediate->cert.get()) != 1) ||
      SSL_CTX_set_max_proto_version(ctx.get(), max_version) != 1)
    return;
  if (seen) SSL_CTX_set_client_hello_cb(ctx.get(), record_client_hello, seen);
  SslPtr ssl(SSL_new(ctx.get()));
  // SSL_set_fd does not hand over the socket, so freeing the SSL leaves it open and the thread in
  // handshake() closes it.
  if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(fd)) != 1) return;
  // Fails when the client refuses the certificate, which is the normal course in the rejection
  // cases.
  if (SSL_accept(ssl.get()) == 1) {
    SSL_write(ssl.get(), "oi", 2);
    SSL_shutdown(ssl.get());
  }
}

// The defaults cannot be mistaken for a result: X509_V_OK is 0, so -1 shows that the verification
// result was never read.
struct HandshakeResult {
  bool connected = false;
  std::string reply;
  int version = 0;
  long verify_result = -1;
  std::optional<std::string> verifier_error;
};

// Runs the client on the calling thread and the server on another, joined to each other by a
// socket pair. The references stay valid for the thread because its jthread is joined before this
// function returns.
HandshakeResult handshake(const TlsConfig& tls, const ServerChain& chain, int server_max_version,
                          ClientHelloSeen* seen = nullptr) {
  Fd fds[2];
  socket_pair(fds);
  for (Fd fd : fds) {  // neither side waits longer if the other stops
    // Winsock declares the option value as a char pointer, which POSIX accepts as well since it
    // takes a void pointer.
    const auto* timeout = reinterpret_cast<const char*>(&SOCKET_TIMEOUT);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, timeout, sizeof SOCKET_TIMEOUT);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, timeout, sizeof SOCKET_TIMEOUT);
  }
  std::jthread server([&] {
    serve_once(fds[1], chain, server_max_version, seen);
    close_fd(fds[1]);
  });

  HandshakeResult result;
  {
    // The inner scope frees the SSL before its socket is closed below.
    SslPtr ssl(SSL_new(tls.ctx.get()));
    if (ssl && SSL_set_fd(ssl.get(), static_cast<int>(fds[0])) == 1) {
      result.connected = SSL_connect(ssl.get()) == 1;
      if (result.connected) {
        char buffer[16];
        const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n > 0) result.reply.assign(buffer, static_cast<std::size_t>(n));
      }
      // Read after a failed handshake too, since the reason for a refusal is what those cases look
      // at. All three values come from the SSL and must be fetched before it is freed.
      result.version = SSL_version(ssl.get());
      result.verify_result = SSL_get_verify_result(ssl.get());
      result.verifier_error = verifier_error(ssl.get());
    }
  }
  // Closing the client's end releases a server that is still waiting on it, so the join on return
  // does not have to sit out the timeout.
  close_fd(fds[0]);
  return result;
}

struct HandshakeCase {
  const char* name;
  // A function, so the certificates are made within the test, as in ChainCase.
  ServerChain (*chain)();
  int server_max_version;
  std::optional<std::string> rejection = std::nullopt;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

ServerChain good_server() { return {issue(server_shape(), &pki().ca), std::nullopt}; }
ServerChain foreign_server() { return {issue(server_shape(), &pki().foreign_ca), std::nullopt}; }

// Good and foreign servers run under both protocol versions, because the certificate arrives at a
// different stage of the handshake in each and the verdict must not depend on that.
const HandshakeCase HANDSHAKE_CASES[] = {
    {"tls13_accepted", good_server, TLS1_3_VERSION, {}},
    {"tls12_accepted", good_server, TLS1_2_VERSION, {}},
    {"tls13_through_intermediate",
     [] {
       Issued intermediate = issue(intermediate_shape(), &pki().ca);
       // The leaf has to be signed before the intermediate is moved into the result, since the
       // move takes its key away.
       Issued leaf = issue(server_shape(), &intermediate);
       return ServerChain{std::move(leaf), std::move(intermediate)};
     },
     TLS1_3_VERSION,
     {}},
    {"tls13_foreign_ca", foreign_server, TLS1_3_VERSION, "certificado: certificate signature failure"},
    {"tls12_foreign_ca", foreign_server, TLS1_2_VERSION, "certificado: certificate signature failure"},
    {"tls13_other_org",
     [] {
       return ServerChain{issue(server_shape({uri("urn:olvio:org:outra")}), &pki().ca), {}};
     },
     TLS1_3_VERSION, "servidor de outra organização (outra)"},
};

class LocalTls : public ConfigHome, public ::testing::WithParamInterface<HandshakeCase> {
 protected:
  void SetUp() override {
    // This override hides the base version, so the check for a usable settings home has to be
    // called explicitly.
    ConfigHome::SetUp();
#ifdef SIGPIPE
    // By default the signal would end the whole test process; ignored, the write returns an error
    // instead. The setting applies to the entire process and stays in force after the test.
    std::signal(SIGPIPE, SIG_IGN);  // a side that gives up closes its end under the other
#endif
  }
};

TEST_P(LocalTls, Handshake) {
  const HandshakeCase& c = GetParam();
  // Pinned, so the other-organisation case has something to differ from.
  auto config = std::make_shared<Guarded<Config>>(with_org("cantina-central"));
  auto tls = create_local_tls_config(pki().ca.der(), config);
  ASSERT_TRUE(tls) << tls.error();
  const ServerChain chain = c.chain();

  // The first star opens the expected value and the second the pointer inside it; the assertion
  // above must have passed for either to be valid.
  const HandshakeResult result = handshake(**tls, chain, c.server_max_version);

  if (!c.rejection) {
    EXPECT_TRUE(result.connected);
    EXPECT_EQ(result.reply, "oi");
    // The client offers TLS 1.3 and 1.2, so the server's maximum decides the version, which shows
    // that both really work.
    EXPECT_EQ(result.version, c.server_max_version);
    EXPECT_EQ(result.verify_result, X509_V_OK);
    EXPECT_EQ(result.verifier_error, std::nullopt);
  } else {
    EXPECT_FALSE(result.connected);
    // The verifier's own text is kept apart from OpenSSL's result code. The code below is the same
    // general one for a bad signature and for a foreign organisation, so this text alone tells the
    // two refusals apart.
    EXPECT_EQ(result.verifier_error, c.rejection);
    EXPECT_EQ(result.verify_result, X509_V_ERR_APPLICATION_VERIFICATION);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, LocalTls, ::testing::ValuesIn(HANDSHAKE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

using ClientHello = ConfigHome;

TEST_F(ClientHello, OffersOnlyTls13And12AndTheSchemeOrder) {
  // No organisation is pinned, so the accepted handshake is a first contact and saves a file. That
  // is why this test needs a settings home, although it is about the ClientHello.
  auto tls = create_local_tls_config(pki().ca.der(), std::make_shared<Guarded<Config>>());
  ASSERT_TRUE(tls) << tls.error();
  ClientHelloSeen seen;
  // The connection has to succeed, or the callback might not have run and the comparisons below
  // would look at empty strings.
  ASSERT_TRUE(handshake(**tls, good_server(), TLS1_3_VERSION, &seen).connected);

  // ecdsa_secp384r1_sha384, ecdsa_secp256r1_sha256, ed25519, rsa_pss_rsae_sha512/384/256,
  // rsa_pkcs1_sha512/384/256 (RFC 8446 §4.2.3 code points).
  EXPECT_EQ(seen.signature_algorithms,
            std::string("\x05\x03\x04\x03\x08\x07\x08\x06\x08\x05\x08\x04\x06\x01\x05\x01\x04\x01", 18));
  // Two bytes per version: 0x0304 is TLS 1.3 and 0x0303 is TLS 1.2, with the preferred one first.
  // An older version would make the list longer than 4 bytes.
  EXPECT_EQ(seen.supported_versions, std::string("\x03\x04\x03\x03", 4));
  EXPECT_FALSE(seen.session_ticket);
}

}  // namespace
}  // namespace olvio

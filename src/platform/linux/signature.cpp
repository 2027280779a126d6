// Linux runs no Windows program: this reads who signed one (for the rules' tests
// and a look at a build) and judges nothing. An ELF is unsigned.
#include "platform/signature.hpp"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <vector>

#include "base/sha256.hpp"

namespace olvio::platform {
namespace {

constexpr std::uint16_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
constexpr std::uint32_t SECURITY_DIRECTORY = 4;
// Bounds the climb in chain_top, where certificates naming each other as issuer would otherwise go
// round for ever.
constexpr int MAX_CHAIN = 16;

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
// Frees the stack alone: the certificates in it belong to the PKCS7.
struct SignersFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// Does no bounds check, so callers must first make sure that at + size lies within bytes. It goes
// from the last byte down: 0B 02 gives 0x02, then 0x02 << 8 | 0x0B = 0x20B.
std::uint32_t little_endian(const std::vector<unsigned char>& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

// With der null, OpenSSL allocates the buffer, which is freed here once copied. A name that can't
// be encoded gives an empty string.
std::string der_of(const X509_NAME* name) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_NAME(name, &der);
  if (length <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::string common_name(const X509_NAME* name) {
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  unsigned char* text = nullptr;
  const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (length < 0) return {};
  std::string out(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  OPENSSL_free(text);
  return out;
}

// The top of the chain the signature itself carries: Windows would add its stores.
X509* chain_top(X509* leaf, STACK_OF(X509) * certs) {
  // Climbs from leaf until a certificate is its own issuer or certs holds no issuer for it, so the
  // result may be an intermediate, or leaf itself. X509_check_issued compares names and key
  // identifiers and verifies no signature. The pointer returned is borrowed, so the PKCS7 must
  // outlive its use.
  X509* at = leaf;
  for (int step = 0; step < MAX_CHAIN && X509_check_issued(at, at) != X509_V_OK; ++step) {
    X509* issuer = nullptr;
    for (int i = 0; i < sk_X509_num(certs) && issuer == nullptr; ++i)
      if (X509* c = sk_X509_value(certs, i); c != at && X509_check_issued(c, at) == X509_V_OK) issuer = c;
    if (issuer == nullptr) break;
    at = issuer;
  }
  return at;
}

}  // namespace

// The checks run from the outer layout inwards, so that each header read falls inside the file. A
// file with no certificate table is Unsigned; a table that can't be used is Invalid without a
// signer; a readable one is still Invalid, but with its signer filled in.
std::expected<SignatureCheck, std::string> check_signature(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("abrir " + file.string());
  // An ELF (the running client here) is not read past its first bytes.
  char head[2] = {};
  if (!in.read(head, 2) || head[0] != 'M' || head[1] != 'Z') return Unsigned{};
  in.seekg(0);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // PE/COFF: the MZ header names the PE header, whose optional header's data
  // directory 4 is the attribute certificate table (a file offset, not an RVA).
  if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') return Unsigned{};
  const std::size_t pe = little_endian(bytes, 0x3C, 4);
  // 24 is the 4-byte PE signature plus the 20-byte COFF header; the 2 more are the magic read
  // next.
  if (pe > bytes.size() || bytes.size() - pe < 24 + 2 || little_endian(bytes, pe, 4) != 0x00004550) return Unsigned{};
  const std::size_t optional = pe + 24;
  const std::uint32_t magic = little_endian(bytes, optional, 2);
  const std::size_t directories = optional + (magic == 0x20B ? 112 : magic == 0x10B ? 96 : 0);
  // Entry 4 ends 40 bytes into the directories, so a PE32+ header needs 112 + 40 = 152 bytes here.
  // An unknown magic leaves directories equal to optional.
  if (directories == optional || bytes.size() - optional < (directories - optional) + 8 * (SECURITY_DIRECTORY + 1))
    return Unsigned{};
  // The count of directories sits in the 4 bytes before the first one; a count of 4 or fewer means
  // there is no entry 4.
  if (little_endian(bytes, directories - 4, 4) <= SECURITY_DIRECTORY) return Unsigned{};
  const std::size_t table = little_endian(bytes, directories + 8 * SECURITY_DIRECTORY, 4);
  const std::size_t table_size = little_endian(bytes, directories + 8 * SECURITY_DIRECTORY + 4, 4);
  if (table == 0 || table_size == 0) return Unsigned{};
  if (table > bytes.size() || table_size > bytes.size() - table || table_size < 8)
    return Invalid{"tabela de certificados fora do arquivo", std::nullopt};

  // The entry's own length includes its 8-byte header (length, revision, type), so the DER gets
  // length - 8 bytes. Only the first entry of the table is read.
  const std::size_t length = little_endian(bytes, table, 4);
  if (length < 8 || length > table_size || little_endian(bytes, table + 6, 2) != WIN_CERT_TYPE_PKCS_SIGNED_DATA)
    return Invalid{"certificado de tipo desconhecido", std::nullopt};
  const unsigned char* der = bytes.data() + table + 8;
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &der, static_cast<long>(length - 8)));
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return Invalid{"assinatura ilegível", std::nullopt};
  std::unique_ptr<STACK_OF(X509), SignersFree> signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) != 1) return Invalid{"sem certificado do signatário", std::nullopt};

  X509* leaf = sk_X509_value(signers.get(), 0);
  X509* root = chain_top(leaf, p7->d.sign->cert);
  Signer signer;
  signer.subject = der_of(X509_get_subject_name(leaf));
  signer.issuer = der_of(X509_get_issuer_name(leaf));
  signer.common_name = common_name(X509_get_subject_name(leaf));
  signer.issuer_common_name = common_name(X509_get_issuer_name(leaf));
  unsigned char* root_der = nullptr;
  const int root_length = i2d_X509(root, &root_der);
  if (root_length <= 0) return Invalid{"certificado raiz ilegível", std::nullopt};
  signer.root_sha256 = sha256_hex(std::string_view(reinterpret_cast<const char*>(root_der), root_length));
  OPENSSL_free(root_der);
  return Invalid{"Authenticode não é verificado neste sistema", std::move(signer)};
}

}  // namespace olvio::platform

// Authenticode signatures of Windows programs and DLLs: who signed a file and
// whether the signature holds. The WebView2 loader is loaded only with its vendor's
// signature, and a signed client installs only a new build signed like itself;
// same_signer is the comparison, plain data. Call check_signature(path).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace olvio::platform {

// The signer's certificate as the rules compare it.
struct Signer {
  std::string subject;             // the subject name, DER: compared byte for byte
  std::string issuer;              // the issuer name, DER
  std::string common_name;         // the subject's common name, UTF-8, for rules and messages
  std::string issuer_common_name;  // the issuer's, for messages
  std::string root_sha256;         // SHA-256 of the certificate its chain ends in, lowercase hex
  bool microsoft_root = false;     // that certificate is one of Microsoft's own roots (Windows' list)
};

// No signature in the file.
struct Unsigned {};
// A signature that does not hold: the content is not what was signed, the chain is
// broken or ends in a root the system does not trust, or it has expired. signer is
// who it names, when that could be read.
struct Invalid {
  std::string reason;
  std::optional<Signer> signer;
};
// The content is what was signed and the chain is whole up to a trusted root.
struct Valid {
  Signer signer;
};
using SignatureCheck = std::variant<Unsigned, Invalid, Valid>;

// The file's embedded signature, judged. The error: the file cannot be read.
// Linux reads who signed a program for Windows but judges nothing: a signature
// there is Invalid ("not checked on this system"), with its signer.
std::expected<SignatureCheck, std::string> check_signature(const std::filesystem::path& file);

// The same certificate holder: subject and issuer, and the same root at the top.
inline bool same_signer(const Signer& a, const Signer& b) {
  return a.subject == b.subject && a.issuer == b.issuer && a.root_sha256 == b.root_sha256;
}

}  // namespace olvio::platform

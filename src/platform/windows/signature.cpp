/*
 * Asks WinVerifyTrust for a verdict on a file's embedded signature and sorts it into Unsigned,
 * Valid or Invalid. The path overload opens the file and passes its handle to the other one, which
 * verifies, reads the first signer from the provider state and only then closes that state. An
 * S_OK verdict is not enough for Valid: a signer must be readable and its chain's own status must
 * hold too.
 */
#include "platform/windows/signature.hpp"

#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <optional>
#include <string_view>

#include "base/sha256.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/wide.hpp"

namespace olvio::platform {
namespace {

// Errors of the signer's chain that WinVerifyTrust itself judges: times (a
// timestamped signature outlives its certificate) and revocation, which is not
// asked for (no network at start-up).
constexpr DWORD LEFT_TO_WINVERIFYTRUST = CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED |
                                         CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

// The name stays in its encoded form, which may contain zero bytes, so the length comes from the
// blob.
std::string bytes_of(const CERT_NAME_BLOB& blob) {
  return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
}

std::string common_name(PCCERT_CONTEXT cert, DWORD flags) {
  wchar_t name[512];
  const DWORD length = ::CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, flags, const_cast<char*>(szOID_COMMON_NAME),
                                            name, static_cast<DWORD>(std::size(name)));
  // The returned length counts the terminating null: 4 for "ABC", of which 3 are kept. A missing
  // attribute gives 1, hence an empty string.
  return length > 1 ? to_utf8(std::wstring_view(name, length - 1)) : std::string();
}

std::optional<Signer> signer_of(PCCERT_CHAIN_CONTEXT chain) {
  if (chain == nullptr || chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return std::nullopt;
  const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
  PCCERT_CONTEXT leaf = simple.rgpElement[0]->pCertContext;
  // The last element is wherever the chain stops, so for an incomplete chain this is not a true
  // root; with one element it is the leaf itself.
  PCCERT_CONTEXT root = simple.rgpElement[simple.cElement - 1]->pCertContext;
  Signer signer;
  signer.subject = bytes_of(leaf->pCertInfo->Subject);
  signer.issuer = bytes_of(leaf->pCertInfo->Issuer);
  signer.common_name = common_name(leaf, 0);
  signer.issuer_common_name = common_name(leaf, CERT_NAME_ISSUER_FLAG);
  signer.root_sha256 =
      sha256_hex(std::string_view(reinterpret_cast<const char*>(root->pbCertEncoded), root->cbCertEncoded));
  CERT_CHAIN_POLICY_PARA para{};
  para.cbSize = sizeof para;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // The call's return value says only that the policy could be checked; its result is in dwError.
  signer.microsoft_root =
      ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_MICROSOFT_ROOT, chain, &para, &status) && status.dwError == 0;
  return signer;
}

// NB: Wine's WinVerifyTrust accepts a chain that ends in an untrusted root or stops
// short of any root; Windows' refuses both. The chain's own status says so either
// way, and is read here with the code Windows would have given.
HRESULT chain_problem(PCCERT_CHAIN_CONTEXT chain) {
  // An expired certificate under an untrusted root keeps only the untrusted-root bit and gives
  // CERT_E_UNTRUSTEDROOT. With several bits left, the first test below wins; one without a test,
  // such as a partial chain, ends as CERT_E_CHAINING.
  const DWORD errors = chain->TrustStatus.dwErrorStatus & ~LEFT_TO_WINVERIFYTRUST;
  if (errors == 0) return S_OK;
  if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return TRUST_E_CERT_SIGNATURE;
  if (errors & CERT_TRUST_IS_REVOKED) return CERT_E_REVOKED;
  if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) return CERT_E_UNTRUSTEDROOT;
  if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return CERT_E_WRONG_USAGE;
  return CERT_E_CHAINING;
}

}  // namespace

// The open also fails while another handle has the file open for writing.
UniqueFileHandle open_for_check(const std::filesystem::path& file) {
  return UniqueFileHandle(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::expected<SignatureCheck, std::string> check_signature(HANDLE file, const std::filesystem::path& path) {
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = path.c_str();
  info.hFile = file;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  // VERIFY leaves state allocated in hWVTStateData, to be released by the CLOSE call below
  // whatever the verdict.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // Certificates missing from the signature are not fetched from the network.
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const HRESULT verdict = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  std::optional<Signer> signer;
  HRESULT problem = verdict;
  if (CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData)) {
    if (CRYPT_PROVIDER_SGNR* first = ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0)) {
      // The chain belongs to the provider state, so everything needed from it is read before
      // CLOSE.
      signer = signer_of(first->pChainContext);
      // A failing verdict is kept as it is; a non-empty signer also guarantees chain_problem a
      // non-null chain.
      if (signer && problem == S_OK) problem = chain_problem(first->pChainContext);
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  if (!signer && (verdict == TRUST_E_NOSIGNATURE || verdict == TRUST_E_SUBJECT_FORM_UNKNOWN)) return Unsigned{};
  if (problem == S_OK && signer) return Valid{std::move(*signer)};
  // Accepted, but with no signer to show: reported as Invalid rather than Valid.
  if (problem == S_OK) problem = TRUST_E_NO_SIGNER_CERT;
  return Invalid{hresult_text(problem), std::move(signer)};
}

std::expected<SignatureCheck, std::string> check_signature(const std::filesystem::path& file) {
  const UniqueFileHandle handle = open_for_check(file);
  if (!handle) return std::unexpected("CreateFileW " + to_utf8(file.native()) + ": " + error_text(::GetLastError()));
  return check_signature(handle.get(), file);
}

}  // namespace olvio::platform

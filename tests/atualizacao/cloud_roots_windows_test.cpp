// The cloud's public roots on Windows are the system's certificate store: libcurl
// with OpenSSL has no root bundle of its own there. The test root of the cloud
// simulator, added to this Wine user's root store for the test, is trusted by a cycle
// that names no bundle of its own, as a deployment's build does.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atualizacao/update_fixture.hpp"

namespace olvio {
namespace {

using namespace olvio::test;

// A certificate in the current user's root store while this lives. NB: a test that
// dies before its end leaves it in the prefix, which the suite removes.
struct UserRoot {
  HCERTSTORE store = nullptr;
  PCCERT_CONTEXT added = nullptr;
  std::string error;

  explicit UserRoot(const std::string& pem) {
    DWORD size = 0;
    if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                nullptr, nullptr)) {
      error = "CryptStringToBinaryA " + std::to_string(::GetLastError());
      return;
    }
    std::vector<BYTE> der(size);
    ::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                           nullptr, nullptr);
    // The registry store itself: an add to the system store's collection stays in memory.
    store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store == nullptr) {
      error = "CertOpenStore " + std::to_string(::GetLastError());
      return;
    }
    if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                            CERT_STORE_ADD_REPLACE_EXISTING, &added))
      error = "CertAddEncodedCertificateToStore " + std::to_string(::GetLastError());
    else if (!::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr))  // into the registry now
      error = "CertControlStore " + std::to_string(::GetLastError());
  }
  ~UserRoot() {
    if (added != nullptr) ::CertDeleteCertificateFromStore(added);  // frees the context too
    if (store != nullptr) {
      ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
      ::CertCloseStore(store, 0);
    }
  }
  UserRoot(const UserRoot&) = delete;
  UserRoot& operator=(const UserRoot&) = delete;
};

class SystemRoots : public UpdateTest {};

TEST_F(SystemRoots, CloudWithARootOfTheSystemStoreIsTrustedWithoutABundle) {
  offer("1.0.12");
  options_.cloud_ca_file = "";
  {
    const UserRoot root(*read_file(cloud_->ca_file()));
    ASSERT_EQ(root.error, "");
    EXPECT_EQ(run_update_cycle(options_, hooks_), CycleOutcome::Installed);
    EXPECT_EQ(update_files(folder_), (UpdateFiles{NEW_BUILD, std::nullopt, OLD_BUILD}));
  }
  // Once the root has left the store, the same cloud is not trusted.
  ExeFolder folder;
  options_.exe_path = folder.exe;
  capture_stderr();
  EXPECT_EQ(run_update_cycle(options_, hooks_), CycleOutcome::Nothing);
  EXPECT_EQ(captured_stderr(), "");
  EXPECT_EQ(update_files(folder), (UpdateFiles{OLD_BUILD, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace olvio

// Adds certificates (DER files) to the local machine's Root store of a Wine prefix,
// so that a test's code-signing roots are trusted as Windows would trust them:
//   trust_root.exe FILE.der...
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>

#include "support/files.hpp"

int wmain(int argc, wchar_t** argv) {
  const HCERTSTORE store =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (store == nullptr) {
    std::fprintf(stderr, "CertOpenStore Root: %lu\n", ::GetLastError());
    return 1;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string der = olvio::test::read_text(argv[i]);
    if (der.empty() ||
        !::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                            static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      std::fprintf(stderr, "%ls: not added (%lu)\n", argv[i], ::GetLastError());
      status = 1;
    }
  }
  ::CertCloseStore(store, 0);
  return status;
}

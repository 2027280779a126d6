/*
 * Hashes the whole buffer in one OpenSSL call and passes the digest to lower_hex; a failed call
 * gives empty text.
 */
#include "base/sha256.hpp"

#include <openssl/evp.h>

#include "base/text.hpp"

namespace olvio {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return lower_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace olvio

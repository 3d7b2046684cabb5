/*
 * Hashes the bytes in one OpenSSL call and spells the digest in hexadecimal, two characters a
 * byte.
 */
#include "foundation_io/file/sha256_string.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace norv::util::file {

std::string sha256_string(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 digest failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    // The high half goes first, so 0x78 gives "78" and 0x01 keeps its zero as "01".
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0x0F]);
  }
  return text;
}

}  // namespace norv::util::file

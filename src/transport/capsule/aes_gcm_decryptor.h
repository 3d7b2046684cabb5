#pragma once
// AES-128-GCM decryption as a plain key stream: the capsule blocks and the details document are
// encrypted with GCM but carry no authentication tag, so only the counter-mode part of GCM is
// run (one EVP decrypt update per piece, never a final step, no additional data). Consecutive
// decrypt calls continue one cipher stream. Integrity comes from the depot's MAC and signatures
// and, for the details document, from TLS.
//
// Errors are evp_exception: "Failed to allocate cipher context!", "Failed to initialize AES_GCM
// module.", "Failed to set IV length.", "Failed to set KEY and IV." (also for a key that is not
// 16 bytes long) and "Failed to update decryption!". One thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace norv::pipeline {

// The AES-128 key length every capsule key has.
inline constexpr std::size_t k_aes_key_size = 16;

class aes_gcm_decryptor {
 public:
  aes_gcm_decryptor() = default;

  // Prepares decryption with a 16-byte key and an IV of any non-zero length (capsule blocks use
  // 32 bytes). Calling it again starts a new stream with a new context.
  void init(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& iv);
  // The three texts in hexadecimal (utils::string::HexToBytes, whose errors pass through); the
  // tag is decoded and then not used.
  void init_from_hex(const std::string& key, const std::string& iv, const std::string& tag);

  std::vector<std::uint8_t> decrypt(std::span<const std::uint8_t> bytes);
  std::string decrypt(const std::string& bytes);
  // Decrypts in place: the key stream is a byte-for-byte XOR, so the output has the input's size.
  void decrypt_in_place(std::span<std::uint8_t> bytes);

 private:
  struct context_free {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, context_free> context_;
  std::vector<std::uint8_t> key_;
  std::vector<std::uint8_t> iv_;
};

}  // namespace norv::pipeline

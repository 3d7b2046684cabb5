#pragma once
// The decrypting transform of a capsule chain. Each block of the content key's cipher stream is
// decrypted with AES-128-GCM (see aes_gcm_decryptor.h); the IV is derived from the block's
// password and the key's name, so that every block gets its own IV:
//
//   IV  = PBKDF2-HMAC-SHA512(password, salt = key name, 1000 iterations, 32 bytes)
//   key = base64 decoding of Key.key (16 bytes)
//
// Every upstream block yields one block of the same size: the transform takes the upstream's
// block over and decrypts it where it lies, so it owns no buffer of its own. The derivation runs
// once per transform, that is once per capsule block. One thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "norv/common_protocol/updates.pb.h"
#include "transport/capsule/aes_gcm_decryptor.h"
#include "transport/capsule/buffered_stream.h"

namespace norv::pipeline {

// The 32-byte IV of a block; throws capsule_exception "Failed hmac" when the derivation fails.
std::vector<std::uint8_t> derive_block_iv(const std::string& password, const std::string& key_name);

class decrypt_transfo : public buffered_stream {
 public:
  // Throws capsule_exception "Unsupported key version" (version other than 1), "Failed hmac", the
  // base64 decoder's message for a key that is not base64, or "Unsupported key length" for one
  // that does not decode to 16 bytes; evp_exception from the cipher set-up. Reads nothing.
  decrypt_transfo(const norv::protocol::updates::Key& key, const std::string& password,
                  std::shared_ptr<buffered_stream> upstream);

  bool next() override;

 private:
  std::shared_ptr<buffered_stream> upstream_;
  aes_gcm_decryptor decryptor_;
};

}  // namespace norv::pipeline

#include "transport/download/details_cipher.h"

#include "platform/system_info.h"
#include "transport/capsule/aes_gcm_decryptor.h"

namespace norv::pipeline {

namespace {
// The fixed 8-character text the IV is derived from; the service uses the same one.
constexpr const char k_details_iv_text[] = "qlt2docs";
}  // namespace

std::string apply_details_cipher(const std::string& text, const std::string& password) {
  const std::string key_hex = norv::platform::sha256Hex(password).substr(0, 32);
  const std::string iv_hex = norv::platform::sha256Hex(k_details_iv_text).substr(0, 24);
  aes_gcm_decryptor decryptor;
  decryptor.init_from_hex(key_hex, iv_hex, "");
  return decryptor.decrypt(text);
}

}  // namespace norv::pipeline

/*
 * Turns the encrypted blocks of an upstream stream into plain ones. The constructor does all the
 * checking and key work: it derives the IV from password and key name, decodes the key and starts
 * one cipher stream. Each next() then pulls one upstream block and decrypts it in place, so blocks
 * must arrive in their original order and none may be skipped.
 */
#include "transport/capsule/decrypt_transfo.h"

#include <variant>

#include <openssl/evp.h>

#include "foundation/strings/base64.h"
#include "transport/capsule/capsule_exceptions.h"

namespace norv::pipeline {
namespace {

// Both values are part of the container format. Another value would give another IV and, with no
// tag to check, wrong bytes instead of an error.
constexpr int k_iterations = 1000;
constexpr std::size_t k_iv_size = 32;

}  // namespace

std::vector<std::uint8_t> derive_block_iv(const std::string& password, const std::string& key_name) {
  std::vector<std::uint8_t> iv(k_iv_size);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(key_name.data()),
                        static_cast<int>(key_name.size()), k_iterations, EVP_sha512(),
                        static_cast<int>(iv.size()), iv.data()) != 1)
    throw capsule_exception("Failed hmac");
  return iv;
}

decrypt_transfo::decrypt_transfo(const norv::protocol::updates::Key& key, const std::string& password,
                                 std::shared_ptr<buffered_stream> upstream)
    : buffered_stream(0), upstream_(std::move(upstream)) {
  if (key.version() != 1) throw capsule_exception("Unsupported key version");
  const std::vector<std::uint8_t> iv = derive_block_iv(password, key.name());
  const auto decoded = utils::encoding::base64::Decode(key.key());
  if (const auto* error = std::get_if<utils::encoding::base64::DecodeError>(&decoded))
    throw capsule_exception(utils::encoding::base64::ErrorMessage(*error));
  const std::string& key_bytes = std::get<std::string>(decoded);
  // Checked here so that a wrong length is reported as a capsule_exception and not as the cipher's
  // evp_exception.
  if (key_bytes.size() != k_aes_key_size) throw capsule_exception("Unsupported key length");
  decryptor_.init({key_bytes.begin(), key_bytes.end()}, iv);
}

bool decrypt_transfo::next() {
  if (!upstream_->next()) return false;
  // The upstream's block is taken over (not copied) and decrypted where it lies; the emptied
  // vector goes back to the upstream, which refills it on its next read.
  buffer_.swap(upstream_->buffer());
  decryptor_.decrypt_in_place(buffer_);
  return true;
}

}  // namespace norv::pipeline

/*
 * Decrypts AES-128-GCM data through one OpenSSL context that lives across calls. Initialization
 * has to come first; after it, each decrypt call carries on where the last one stopped, so the
 * pieces of a stream must be passed in order. The copying overloads both go through the in-place
 * one.
 */
#include "transport/capsule/aes_gcm_decryptor.h"

#include <climits>

#include "foundation/strings/hex.h"
#include "transport/capsule/capsule_exceptions.h"

namespace norv::pipeline {
namespace {

// EVP_DecryptUpdate takes an int length; larger inputs are handled in pieces of this size.
constexpr std::size_t k_largest_update = 1u << 30;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

void aes_gcm_decryptor::init(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& iv) {
  // A new context discards any earlier progress, so calling this again starts a new stream.
  context_.reset(EVP_CIPHER_CTX_new());
  if (!context_) throw evp_exception("Failed to allocate cipher context!");
  // The order matters: the cipher is chosen first, because the IV length is a setting of that
  // cipher, and the length must be set before the IV is read.
  if (EVP_DecryptInit_ex(context_.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1)
    throw evp_exception("Failed to initialize AES_GCM module.");
  if (iv.empty() || iv.size() > INT_MAX ||
      EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1)
    throw evp_exception("Failed to set IV length.");
  // OpenSSL reads exactly 16 key bytes from the pointer: a shorter key would be read past its end.
  if (key.size() != k_aes_key_size ||
      EVP_DecryptInit_ex(context_.get(), nullptr, nullptr, key.data(), iv.data()) != 1)
    throw evp_exception("Failed to set KEY and IV.");
  key_ = key;
  iv_ = iv;
}

void aes_gcm_decryptor::init_from_hex(const std::string& key, const std::string& iv, const std::string& tag) {
  const std::string key_bytes = utils::string::HexToBytes(key);
  const std::string iv_bytes = utils::string::HexToBytes(iv);
  static_cast<void>(utils::string::HexToBytes(tag));
  init(bytes_of(key_bytes), bytes_of(iv_bytes));
}

void aes_gcm_decryptor::decrypt_in_place(std::span<std::uint8_t> bytes) {
  if (!context_) throw evp_exception("Failed to update decryption!");
  while (!bytes.empty()) {
    // An input of 2.5 GiB goes through as pieces of 1 GiB, 1 GiB and 0.5 GiB. GCM produces as many
    // bytes as it takes in, so any other count is treated as a failure.
    const std::size_t piece = std::min(bytes.size(), k_largest_update);
    int produced = 0;
    if (EVP_DecryptUpdate(context_.get(), bytes.data(), &produced, bytes.data(), static_cast<int>(piece)) !=
            1 ||
        static_cast<std::size_t>(produced) != piece)
      throw evp_exception("Failed to update decryption!");
    bytes = bytes.subspan(piece);
  }
}

std::vector<std::uint8_t> aes_gcm_decryptor::decrypt(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> output(bytes.begin(), bytes.end());
  decrypt_in_place(output);
  return output;
}

std::string aes_gcm_decryptor::decrypt(const std::string& bytes) {
  std::string output = bytes;
  decrypt_in_place({reinterpret_cast<std::uint8_t*>(output.data()), output.size()});
  return output;
}

}  // namespace norv::pipeline

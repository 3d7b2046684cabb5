/*
 * Checks a capsule file against an RSA signature in two hashing steps. calc_digest streams the
 * file through SHA-256, and verify_depot feeds the resulting 32 raw bytes to an EVP verify
 * operation, which hashes them once more before the RSA check. set_public_key has to succeed
 * first, because verify_depot refuses to start without a key. calc_digest reports its failures as
 * an empty string, which verify_depot turns into false.
 */
#include "transport/verification/depot_verifier_rsa.h"

#include <cstdio>
#include <exception>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "foundation/filesystem/operations.h"
#include "foundation/strings/hex.h"
#include "logging/log.h"

namespace norv::pipeline {
namespace {

// The file is hashed in pieces of this size, so memory stays small for any capsule.
constexpr std::size_t k_read_piece = 1 << 20;

struct digest_context_free {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using digest_context = std::unique_ptr<EVP_MD_CTX, digest_context_free>;

struct bio_free {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

bool depot_verifier_rsa::set_public_key(const std::string& pem) {
  // The memory BIO reads straight from pem's buffer without copying it, so pem has to outlive the
  // BIO; both last until this function returns.
  const std::unique_ptr<BIO, bio_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, key_free> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)
                                              : nullptr);
  // A null BIO ends up here as a null key. The base id of an RSA-PSS key differs from
  // EVP_PKEY_RSA, so such a key is refused too.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();  // the failed PEM read leaves its reasons in this thread's error queue
    NORV_LOG_ERROR("Failed to read RSA public key from BIO.");
    return false;
  }
  key_ = std::move(key);
  return true;
}

std::string depot_verifier_rsa::calc_digest(const std::string& file_path) {
  const digest_context context(EVP_MD_CTX_new());
  try {
    const int initialized = context ? EVP_DigestInit(context.get(), EVP_sha256()) : 0;
    NORV_LOG_TRACE("Calc Digest: Initialized with code: %i", initialized);
    const norv::filesystem::unique_file file =
        norv::filesystem::open_file(norv::filesystem::path(file_path), "rb");
    bool read_whole = static_cast<bool>(file);
    // Reading and hashing are tracked apart: after a failed update the loop still reads to the end
    // but hashes nothing more, and the result is empty.
    bool hashed = initialized == 1;
    std::vector<unsigned char> piece(read_whole ? k_read_piece : 0);
    while (read_whole) {
      const std::size_t got = std::fread(piece.data(), 1, piece.size(), file.get());
      if (got > 0 && hashed) hashed = EVP_DigestUpdate(context.get(), piece.data(), got) == 1;
      // A short count means end of file or an error, and only ferror tells them apart. A file of
      // 2.5 MiB ends on its third read with half a piece; one of exactly 2 MiB also needs a third
      // read, which returns 0.
      if (got < piece.size()) {
        read_whole = !std::ferror(file.get());
        break;
      }
    }
    if (!read_whole) {
      NORV_LOG_ERROR("depot_verifier_rsa::calc_digest: File '%s' is empty or error while reading!",
                     file_path.c_str());
      return std::string();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const int finished = hashed ? EVP_DigestFinal_ex(context.get(), digest, &size) : 0;
    NORV_LOG_TRACE("Calc Digest: Final_ex with code: %i", finished);
    if (finished != 1) return std::string();
    // The digest is binary and may contain zero bytes, so the length is passed explicitly.
    return std::string(reinterpret_cast<const char*>(digest), size);
  } catch (const std::exception& error) {
    NORV_LOG_ERROR("Error computing digest for file %s: %s", file_path.c_str(), error.what());
    return std::string();
  }
}

bool depot_verifier_rsa::verify_depot(const std::string& file_path, const std::string& signature) {
  if (!key_ || signature.empty()) {
    NORV_LOG_ERROR("Invalid public key or empty signature provided for verification.");
    return false;
  }
  NORV_LOG_INFO("Verifying depot capsule: %s", file_path.c_str());
  const digest_context context(EVP_MD_CTX_new());
  // Set up before the file is read, so an unusable key or context fails without hashing a large
  // capsule.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
    NORV_LOG_ERROR("Failed to initialize DigestVerify()");
    return false;
  }
  const std::string digest = calc_digest(file_path);
  // An unreadable file must fail here; verifying against an empty message could pass for a
  // signature made over nothing. calc_digest has logged why.
  if (digest.empty()) return false;
  NORV_LOG_INFO("Computed digest of depot capsule:");
  NORV_LOG_INFO("%s", utils::string::BytesToHex(digest, false).c_str());
  if (EVP_DigestVerifyUpdate(context.get(), digest.data(), digest.size()) != 1) {
    NORV_LOG_ERROR("Failed to update DigestVerify()");
    return false;
  }
  // Only 1 means a match; 0 is a mismatch and negative values are other errors, so testing for
  // non-zero would accept failures.
  if (EVP_DigestVerifyFinal(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size()) == 1) {
    NORV_LOG_INFO("Signature successfully verified for depot capsule.");
    return true;
  }
  NORV_LOG_ERROR("Digest verification failed. Signature does not match.");
  return false;
}

}  // namespace norv::pipeline

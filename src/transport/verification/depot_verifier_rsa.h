#pragma once
// The RSA check of a depot capsule: RSASSA-PKCS1-v1_5 with SHA-256 over the 32-byte SHA-256 digest
// of the capsule file (the signed message is the digest, not the file). Over OpenSSL's EVP
// interface. A verifier is a local object of one signature check; one thread at a time.

#include <memory>
#include <string>

#include <openssl/evp.h>

namespace norv::pipeline {

class depot_verifier_rsa {
 public:
  depot_verifier_rsa() = default;

  // Reads an RSA public key from PEM SubjectPublicKeyInfo text. False (logged) for anything else:
  // not PEM, a certificate, a private key, a key of another type; the key is then unchanged.
  bool set_public_key(const std::string& pem);
  // Whether `signature` is a valid signature of the file's digest under the key. False (logged)
  // without a key, for an empty signature and for a file that cannot be read.
  bool verify_depot(const std::string& file_path, const std::string& signature);
  // The file's SHA-256 digest (32 bytes); empty (logged) when the file cannot be read to its end.
  std::string calc_digest(const std::string& file_path);

 private:
  struct key_free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, key_free> key_;
};

}  // namespace norv::pipeline

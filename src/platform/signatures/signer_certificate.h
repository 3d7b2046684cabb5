#pragma once
// Inside the code-signature checks: certificates as OpenSSL objects. Thread-safe functions.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace norv::api::detail {

inline constexpr std::uint32_t X509_ASN_ENCODING = 0x00000001;
inline constexpr std::uint32_t PKCS_7_ASN_ENCODING = 0x00010000;

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// An encoded certificate as an owned object: DER when the encoding type is exactly
// X509_ASN_ENCODING, else one PEM "CERTIFICATE" block. Throws kit_error with 87 for an encoding
// type naming neither form, a null pointer or a count of 0, and kit_error with OpenSSL's reason
// when the bytes do not decode.
X509Ptr ParseCertificate(std::uint32_t encoding_type, const unsigned char* bytes, std::size_t count,
                         pem_password_cb* callback = nullptr, void* callback_data = nullptr);

// The signer certificate of a file whose signature is valid, or null. Throws kit_error for a
// path that is not valid UTF-8.
X509Ptr GetFileSignerCertificate(const std::string& path);
// The same for a file held open: its bytes through `fd` (-1: opened by path).
X509Ptr GetFileSignerCertificate(int fd, const std::string& path);

// The check of VerifyFileSignature, throwing kit_error for a path that is not valid UTF-8.
bool verify_signature(const std::string& path);
// The same for a file held open.
bool verify_signature(int fd, const std::string& path);

}  // namespace norv::api::detail

#pragma once
// Owning handles for the OpenSSL objects the trust stand-ins create: each frees its object with
// the library's own function when it goes out of scope.

#include <memory>

#include <openssl/bio.h>
#include <openssl/x509.h>

namespace win::trust {

template <typename T, void (*Free)(T*)>
struct OpensslDeleter {
  void operator()(T* object) const { Free(object); }
};

using BioPtr = std::unique_ptr<BIO, OpensslDeleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, OpensslDeleter<X509, X509_free>>;

}  // namespace win::trust

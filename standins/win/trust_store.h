#pragma once
// Inside the trust stand-in: the machine's trusted roots as an OpenSSL store.

#include <memory>

#include <openssl/x509_vfy.h>

namespace win::trust {

struct X509StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// Every certificate of the PEM files in <root>/.system/trust/root/, read afresh; an empty or
// missing folder gives an empty store (which trusts nothing). Null only when out of memory.
X509StorePtr load_store_roots();

}  // namespace win::trust

#pragma once
// The public keys with which the update service's depot signatures are checked, by application
// name. They are part of the program; the matching private keys never leave the service (test
// fixtures sign with their own copies under testing/keys). Pure and thread-safe.

#include <string>

namespace norv::pipeline::depot_validators {

// The PEM text (SubjectPublicKeyInfo) of the named application's RSA public key: "updaterservice",
// "tavrick" and "corvidaplus", matched exactly; an empty string for any other name.
std::string get_application_key(const std::string& application_name);

}  // namespace norv::pipeline::depot_validators

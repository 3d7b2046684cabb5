#pragma once
// The standard signers of the tests, made once per process under one test CA:
//   norrvale          "Norrvale Inc", code signing (the product's own publisher)
//   norrvale_second   another code-signing certificate of "Norrvale Inc" (same name, other key)
//   other_publisher   "Fenwick Software", code signing
//   lowercase_name    "norrvale inc": a name that differs from the publisher's only in case
//   expired           "Norrvale Inc", code signing, expired yesterday
//   server_only       "Norrvale Inc" with server authentication only (not for code)
//   server            the loopback server's certificate for 127.0.0.1 and localhost
// and, under a CA that no root trusts, `untrusted` ("Norrvale Inc", code signing).
//
// `trust_ca(root)` installs the CA into a system root, as the machine's certificate manager
// would. The signed-file helpers write a file and its FILE.p7s in one step. Folders they make get
// mode 0755, files 0644 (a program 0755), whatever the umask. Any thread; the shared set is made
// on first use.

#include <filesystem>
#include <string>
#include <vector>

#include "testing/pki/test_pki.h"

namespace testing_support::pki {

struct SigningFixtures {
  Credential ca;
  Credential norrvale;
  Credential norrvale_second;
  Credential other_publisher;
  Credential lowercase_name;
  Credential expired;
  Credential server_only;
  Credential server;
  Credential untrusted_ca;
  Credential untrusted;

  static const SigningFixtures& shared();

  // Installs the CA into <root>/.system/trust/root/.
  void trust_ca(const std::filesystem::path& root) const;
};

// Writes `content` to `file` (folders created) and signs it with `signer`.
void write_signed_file(const std::filesystem::path& file, const std::string& content,
                       const Credential& signer);

// Copies the program `program` to `copy` (folders created, mode 0755, an earlier copy's
// signature dropped) and signs the copy by `signers`, if any: a separate, signed peer process.
void install_signed_program(const std::filesystem::path& program, const std::filesystem::path& copy,
                            const std::vector<Credential>& signers);

}  // namespace testing_support::pki

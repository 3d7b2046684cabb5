/*
 * Issues the test certificates in one pass, the CA first because the others are signed with its
 * key, and keeps the result as a single shared set. The two file helpers put content or a program
 * in place and then sign what lies on disk, which leaves the signature in a .p7s file beside it.
 */
#include "testing/pki/signing_fixtures.h"

#include "standins/layout_files.h"

namespace testing_support::pki {
namespace {

SigningFixtures make_fixtures() {
  SigningFixtures set;
  set.ca = make_ca({.common_name = "Norv Test Root CA"});
  // Uses one name as both common name and organization, so a check of either field sees the same
  // publisher.
  auto code = [&](const Credential& issuer, const std::string& name, bool expired = false) {
    return make_certificate(
        issuer,
        {.common_name = name, .organization = name, .usage = Usage::code_signing, .expired = expired});
  };
  set.norrvale = code(set.ca, "Norrvale Inc");
  set.norrvale_second = code(set.ca, "Norrvale Inc");
  set.other_publisher = code(set.ca, "Fenwick Software");
  set.lowercase_name = code(set.ca, "norrvale inc");
  set.expired = code(set.ca, "Norrvale Inc", /*expired=*/true);
  set.server_only = make_certificate(
      set.ca, {.common_name = "Norrvale Inc", .organization = "Norrvale Inc", .usage = Usage::server});
  set.server = make_certificate(
      set.ca, {.common_name = "localhost", .usage = Usage::server, .names = {"127.0.0.1", "localhost"}});
  set.untrusted_ca = make_ca({.common_name = "Unknown Root CA"});
  set.untrusted = code(set.untrusted_ca, "Norrvale Inc");
  return set;
}

}  // namespace

const SigningFixtures& SigningFixtures::shared() {
  // C++ initialises a local static once even if several threads arrive together; the others wait
  // until the keys are made.
  static const SigningFixtures set = make_fixtures();
  return set;
}

void SigningFixtures::trust_ca(const std::filesystem::path& root) const { trust(root, ca.certificate_pem); }

void write_signed_file(const std::filesystem::path& file, const std::string& content,
                       const Credential& signer) {
  standins::layout::write_file(file, content);
  sign_file(file, signer);
}

void install_signed_program(const std::filesystem::path& program, const std::filesystem::path& copy,
                            const std::vector<Credential>& signers) {
  namespace fs = std::filesystem;
  standins::layout::create_folders(copy.parent_path());
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // An old signature would not match the new bytes, and with no signers the copy has to end up
  // unsigned.
  fs::remove(copy.string() + ".p7s");
  if (!signers.empty()) sign_file(copy, signers);
}

}  // namespace testing_support::pki

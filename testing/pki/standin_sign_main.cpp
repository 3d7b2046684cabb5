// standin-sign: the test CA and signing tool of fixtures and the demo.
//
//   standin-sign make-ca --cn NAME --out DIR [--rsa] [--days N]
//   standin-sign make-cert --ca DIR --cn NAME [--o ORG] [--ou UNIT]
//                --usage codesign|server|ca|none [--san HOST]... [--days N] [--expired] [--rsa]
//                --out DIR
//   standin-sign sign FILE --cert C --key K [--cert C2 --key K2]... [--chain I]...
//   standin-sign trust --root R CERT [--store NAME]
//   standin-sign thumbprint CERT
//
// Folders hold "cert.pem" and "key.pem". `sign` writes FILE.p7s (one signer per --cert/--key
// pair). `trust` installs a certificate into R/.system/trust/<store>/ (default "root").
// Exit status 0 on success, 1 on failure, 2 on a usage error.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/pki/test_pki.h"

namespace pki = testing_support::pki;

namespace {

// The words after the command, sorted by kind. Option names keep their leading dashes as keys, and
// a multimap holds them because --san, --cert, --key and --chain may be repeated.
struct Arguments {
  std::vector<std::string> positional;
  std::multimap<std::string, std::string> options;
  std::vector<std::string> flags;

  // An absent option gives an empty string, so callers cannot tell it from one given an empty
  // value.
  std::string one(const std::string& name) const {
    const auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
  // Equal keys in a multimap keep their insertion order, so the values come back as typed; the
  // sign command relies on this to pair certificates with keys.
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> values;
    for (auto [it, end] = options.equal_range(name); it != end; ++it) values.push_back(it->second);
    return values;
  }
  bool flag(const std::string& name) const {
    for (const auto& f : flags)
      if (f == name) return true;
    return false;
  }
};

// An option that is not a flag takes the next word whatever it looks like: `--cn --rsa` sets the
// name to "--rsa" and does not select RSA. Option names are not checked against a list here.
Arguments parse(int argc, char** argv, int first) {
  static const char* const kFlags[] = {"--rsa", "--expired"};
  Arguments out;
  for (int i = first; i < argc; ++i) {
    const std::string word = argv[i];
    bool is_flag = false;
    for (const char* f : kFlags) is_flag = is_flag || word == f;
    if (is_flag) {
      out.flags.push_back(word);
    } else if (word.rfind("--", 0) == 0 && i + 1 < argc) {
      out.options.emplace(word, argv[++i]);
    } else if (word.rfind("--", 0) == 0) {
      // Reached when an option is the last word; main turns this exception type into exit status
      // 2.
      throw std::invalid_argument(word + " needs a value");
    } else {
      out.positional.push_back(word);
    }
  }
  return out;
}

// The check covers opening the file; an empty file gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int usage() {
  std::cerr << "usage: standin-sign make-ca|make-cert|sign|trust|thumbprint ... (see the source)\n";
  return 2;
}

// Each command checks its required arguments before it reads or writes a file, and returns 2 if
// they do not fit. Failures during the work itself arrive as exceptions, which main turns into an
// exit status.
int run(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  const Arguments args = parse(argc, argv, 2);

  if (command == "make-ca") {
    if (args.one("--cn").empty() || args.one("--out").empty()) return usage();
    pki::CaOptions options{.common_name = args.one("--cn"), .rsa = args.flag("--rsa")};
    // Text that is no number makes stoi throw invalid_argument, which ends with status 2 like
    // other usage errors; a number too large for int throws out_of_range and ends with 1.
    if (!args.one("--days").empty()) options.days = std::stoi(args.one("--days"));
    pki::write_credential(args.one("--out"), pki::make_ca(options));
    return 0;
  }
  if (command == "make-cert") {
    if (args.one("--ca").empty() || args.one("--cn").empty() || args.one("--out").empty()) return usage();
    static const std::map<std::string, pki::Usage> kUsages = {{"codesign", pki::Usage::code_signing},
                                                              {"server", pki::Usage::server},
                                                              {"ca", pki::Usage::intermediate_ca},
                                                              {"none", pki::Usage::no_extended_usage}};
    // --usage has no default: leaving it out looks up an empty string, which is not in the map.
    const auto usage_it = kUsages.find(args.one("--usage"));
    if (usage_it == kUsages.end()) return usage();
    pki::CertificateOptions options{.common_name = args.one("--cn"),
                                    .organization = args.one("--o"),
                                    .organizational_unit = args.one("--ou"),
                                    .usage = usage_it->second,
                                    .names = args.all("--san"),
                                    .expired = args.flag("--expired"),
                                    .rsa = args.flag("--rsa")};
    if (!args.one("--days").empty()) options.days = std::stoi(args.one("--days"));
    // The certificate is made before write_credential is entered, so a failed issue leaves the
    // output folder untouched.
    pki::write_credential(args.one("--out"),
                          pki::make_certificate(pki::read_credential(args.one("--ca")), options));
    return 0;
  }
  if (command == "sign") {
    const auto certs = args.all("--cert");
    const auto keys = args.all("--key");
    // Pairs are formed by position among their own kind, so `--cert a --cert b --key x --key y`
    // signs with a and x, then with b and y. Unequal counts would leave a certificate without its
    // key.
    if (args.positional.size() != 1 || certs.empty() || certs.size() != keys.size()) return usage();
    std::vector<pki::Credential> signers;
    for (std::size_t i = 0; i < certs.size(); ++i)
      signers.push_back({read_file(certs[i]), read_file(keys[i])});
    std::vector<std::string> chain;
    for (const auto& file : args.all("--chain")) chain.push_back(read_file(file));
    pki::sign_file(args.positional[0], signers, chain);
    return 0;
  }
  if (command == "trust") {
    if (args.positional.size() != 1 || args.one("--root").empty()) return usage();
    const std::string store = args.one("--store").empty() ? "root" : args.one("--store");
    std::cout << pki::trust(args.one("--root"), read_file(args.positional[0]), store).string() << "\n";
    return 0;
  }
  if (command == "thumbprint") {
    if (args.positional.size() != 1) return usage();
    std::cout << pki::thumbprint(read_file(args.positional[0])) << "\n";
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::invalid_argument& error) {
    std::cerr << "standin-sign: " << error.what() << "\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "standin-sign: " << error.what() << "\n";
    return 1;
  }
}

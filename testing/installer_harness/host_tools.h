#pragma once
// Test fixture: the payload's host tools in a fresh system root, as the product's installer lays
// them down: standin-tool copied under the data folder, mode 0755 in folders nobody else may
// write, and signed by the product's publisher under the test CA, which the root trusts.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "standins/layout_files.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"

namespace testing_support::host_tools {

inline constexpr const char* kRuntimeRedistributable = "Plugins/VSTO/vstor_redist.exe";
inline constexpr const char* kVstoInstaller = "Plugins/VSTO/64bit/10.0/VSTOInstaller.exe";
inline constexpr const char* kCertificateManager = "Plugins/64/certmgr.exe";

// Copies standin-tool to <data folder>/<relative>; signs it unless `sign` is false (then a
// signature left by an earlier copy is removed, so the file stands for a planted one).
inline std::filesystem::path install(const TempSystemRoot& root, const std::filesystem::path& relative,
                                     bool sign = true) {
  const auto& signers = pki::SigningFixtures::shared();
  signers.trust_ca(root.path());
  const auto data = plugin_payload::data_folder(root.path());
  const auto tool = root.install_tool(std::filesystem::relative(data, root.path()) / relative);
  const std::filesystem::path signature = tool.string() + ".p7s";
  if (!sign) {
    std::filesystem::remove(signature);
    return tool;
  }
  // Every copy is the same program: sign it once per test process and reuse the signature.
  static std::string signature_bytes;
  if (signature_bytes.empty()) {
    pki::sign_file(tool, signers.norrvale);
    std::ifstream in(signature, std::ios::binary);
    signature_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    standins::layout::write_file(signature, signature_bytes);
  }
  return tool;
}

}  // namespace testing_support::host_tools

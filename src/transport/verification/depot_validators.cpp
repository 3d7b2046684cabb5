/*
 * Compares a downloaded capsule file with the digest and the signatures its download context
 * names. Each check returns at the first match; a mismatch goes through fail, which reports and
 * then throws. Both use a verifier local to the call, so a key set for one capsule cannot carry
 * over to the next.
 */
#include "transport/verification/depot_validators.h"

#include <stdexcept>
#include <string>

#include <openssl/crypto.h>

#include "foundation/filesystem/path.h"
#include "foundation/strings/hex.h"
#include "logging/log.h"
#include "router/redacted_json.h"
#include "transport/verification/depot_verifier_rsa.h"

namespace norv::pipeline::depot_validators {
namespace {

using norv::protocol::updates::Depot;

// Being noreturn, it ends the caller's check as well: the code after a call relies on the tested
// condition being false.
[[noreturn]] void fail(const std::shared_ptr<ireporting_handler>& handler, const std::string& message) {
  if (handler) handler->report_error("depot_validators", "%s", message.c_str());
  throw std::runtime_error(message);
}

}  // namespace

void check_mac(const Depot::DownloadContext& context, const std::shared_ptr<ireporting_handler>& handler) {
  const norv::filesystem::path file(context.downloaded_temp_file_path());
  const std::string digest = depot_verifier_rsa().calc_digest(context.downloaded_temp_file_path());
  // Decoded to raw bytes, so letter case does not count. The size comparison below must come
  // before CRYPTO_memcmp, which reads the given length from both buffers.
  const std::string mac = utils::string::HexToBytes(context.mac());
  // The context carries the depot's key and IV: the dump shows them as "<redacted>".
  NORV_LOG_TRACE("Depot(%s) Digest: %s and Mac: %s\nContext: %s\n", file.generic_string().c_str(),
                 utils::string::BytesToHex(digest, false).c_str(), context.mac().c_str(),
                 norv::router::to_redacted_json(context).c_str());
  // An unreadable file gives an empty digest, which must not match an empty MAC.
  if (!digest.empty() && digest.size() == mac.size() &&
      CRYPTO_memcmp(digest.data(), mac.data(), mac.size()) == 0)
    return;
  fail(handler, "SHA of depot does not match its MAC - Depot: " + context.depot_name());
}

void check_signatures(const std::shared_ptr<const pipeline_configuration>& configuration,
                      const Depot::DownloadContext& context,
                      const std::shared_ptr<ireporting_handler>& handler) {
  const norv::protocol::updates::Signatures signatures = context.signatures();
  if (signatures.signatures().empty()) fail(handler, "No signatures found for depot");
  std::string key;
  // Another usage or a null configuration leaves the key empty, so both end in the same failure as
  // a refused key.
  if ((context.usage() == Depot::CURRENT || context.usage() == Depot::NEXT) && configuration)
    key = configuration->application_key;
  depot_verifier_rsa verifier;
  if (key.empty() || !verifier.set_public_key(key)) fail(handler, "Invalid application key");
  for (const auto& signature : signatures.signatures()) {
    // Decoded only when its turn comes: malformed text after a matching signature is never looked
    // at, but before one it throws and ends the check.
    const std::string bytes = utils::string::HexToBytes(signature.signature());
    if (verifier.verify_depot(context.downloaded_temp_file_path(), bytes)) return;
  }
  fail(handler, "Depot file does not match any of its signatures");
}

}  // namespace norv::pipeline::depot_validators

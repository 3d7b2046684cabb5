#pragma once
// The two checks a downloaded depot capsule passes before its content is trusted, on the file
// named by the download context's downloaded_temp_file_path:
//
//   check_mac         the file's SHA-256 digest equals the context's "mac" (hexadecimal, either
//                     case); made by the depot download job after decompressing or patching;
//   check_signatures  one of the context's RSA signatures verifies with the application key of
//                     the pipeline configuration; made by the depot flow before VERIFIED.
//
// A failing capsule sends an error-level event (category "depot_validators") to the reporting
// handler when one is given, then throws std::runtime_error with the same text. A malformed
// hexadecimal MAC or signature throws the decoder's std::runtime_error ("hex_string has an odd
// number of digits!", "Not a hexadecimal digit!") without an event. No state is kept; any thread.

#include <memory>

#include "config/application/pipeline_configuration.h"
#include "crash_reporting/ireporting_handler.h"
#include "norv/common_protocol/updates.pb.h"

namespace norv::pipeline::depot_validators {

// Throws "SHA of depot does not match its MAC - Depot: <depot_name>" on a mismatch, and also
// when the file cannot be read.
void check_mac(const norv::protocol::updates::Depot::DownloadContext& context,
               const std::shared_ptr<ireporting_handler>& handler);

// Throws "No signatures found for depot", "Invalid application key" (usage neither CURRENT nor
// NEXT, or the configuration's key is not an RSA public key) or "Depot file does not match any
// of its signatures". Signatures are tried in order; the first that verifies ends the check.
void check_signatures(const std::shared_ptr<const pipeline_configuration>& configuration,
                      const norv::protocol::updates::Depot::DownloadContext& context,
                      const std::shared_ptr<ireporting_handler>& handler);

}  // namespace norv::pipeline::depot_validators

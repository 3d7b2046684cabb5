/*
 * Answers certificate queries about an open file by turning its handle into a file name and asking
 * the trust functions for the signer count and signature bytes. Each call repeats that lookup, so
 * no state is kept between enumerating and fetching. The index is only checked against the count:
 * every entry of a file yields the same signature bytes.
 */
#include <cstring>
#include <optional>
#include <string>

#include "fail_with_error.h"
#include "file_object.h"
#include "win/image_help.h"
#include "win/last_error.h"
#include "win/wintrust.h"

namespace win {
namespace {

// The certificate entries of the file behind `file`: how many, and the signature bytes each
// entry carries. Null with the last error set when the handle is no file.
struct Entries {
  DWORD count = 0;
  std::string signature;
};

std::optional<Entries> entries_of(HANDLE file) {
  const auto object = standins::handles::find_shared_as<file_object>(file);
  if (!object) return std::nullopt;
  Entries entries;
  entries.count = static_cast<DWORD>(trust::signer_count(object->name));
  if (entries.count > 0) {
    auto bytes = trust::signature_bytes(object->name);
    if (!bytes) {
      // Without readable signature bytes the file counts as having no certificates, so a nonzero
      // count implies that the bytes were obtained.
      entries.count = 0;
    } else {
      entries.signature = std::move(*bytes);
    }
  }
  return entries;
}

}  // namespace

BOOL ImageEnumerateCertificates(HANDLE file, std::uint16_t type_filter, DWORD* certificate_count,
                                DWORD* indices, DWORD index_count) {
  if (certificate_count == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const auto entries = entries_of(file);
  if (!entries) return FALSE;
  const bool wanted = type_filter == CERT_SECTION_TYPE_ANY || type_filter == WIN_CERT_TYPE_PKCS_SIGNED_DATA;
  *certificate_count = wanted ? entries->count : 0;
  // The count reports the total even if the array is shorter: with 3 entries and room for 2, it
  // writes 0 and 1 and reports 3.
  for (DWORD i = 0; indices != nullptr && i < index_count && i < *certificate_count; ++i) indices[i] = i;
  return TRUE;
}

BOOL ImageGetCertificateHeader(HANDLE file, DWORD index, WIN_CERTIFICATE* header) {
  if (header == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const auto entries = entries_of(file);
  if (!entries) return FALSE;
  if (index >= entries->count) return fail(ERROR_INVALID_PARAMETER);
  // The length covers header and signature together, although only the header fields are filled in
  // here.
  header->dwLength = static_cast<DWORD>(kWinCertificateHeaderSize + entries->signature.size());
  header->wRevision = WIN_CERT_REVISION_2_0;
  header->wCertificateType = WIN_CERT_TYPE_PKCS_SIGNED_DATA;
  return TRUE;
}

BOOL ImageGetCertificateData(HANDLE file, DWORD index, WIN_CERTIFICATE* certificate, DWORD* required_length) {
  if (required_length == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const auto entries = entries_of(file);
  if (!entries) return FALSE;
  if (index >= entries->count) return fail(ERROR_INVALID_PARAMETER);
  const auto length = static_cast<DWORD>(kWinCertificateHeaderSize + entries->signature.size());
  // A null buffer or a short length is how a caller learns the size: the needed length is stored,
  // and the call is repeated with a buffer that large.
  if (certificate == nullptr || *required_length < length) {
    *required_length = length;
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  certificate->dwLength = length;
  certificate->wRevision = WIN_CERT_REVISION_2_0;
  certificate->wCertificateType = WIN_CERT_TYPE_PKCS_SIGNED_DATA;
  // The signature starts right after the header, so the buffer must hold the full length, not just
  // the structure.
  std::memcpy(reinterpret_cast<std::uint8_t*>(certificate) + kWinCertificateHeaderSize,
              entries->signature.data(), entries->signature.size());
  *required_length = length;
  return TRUE;
}

}  // namespace win

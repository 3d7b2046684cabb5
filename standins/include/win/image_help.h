#pragma once
// The certificate table of an executable image, on the stand-in platform: a file's certificate
// entries are the SignerInfos of its detached signature "<file>.p7s" (win/wintrust.h), so a
// doubly signed file has two entries. Each entry's data is the whole signature behind an 8-byte
// header {length including the header, revision 2.0, PKCS#7 signed data}.
//
// The file handle comes from CreateFileA or CreateFileW (win/files.h). Thread-safe; nothing is
// cached.

#include <cstdint>

#include "win/handles.h"
#include "win/types.h"

namespace win {

using BYTE = std::uint8_t;

inline constexpr std::uint16_t CERT_SECTION_TYPE_ANY = 0xFF;
inline constexpr std::uint16_t WIN_CERT_REVISION_2_0 = 0x0200;
inline constexpr std::uint16_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;

struct WIN_CERTIFICATE {
  DWORD dwLength;  // of the whole entry, header included
  std::uint16_t wRevision;
  std::uint16_t wCertificateType;
  BYTE bCertificate[1];
};
inline constexpr DWORD kWinCertificateHeaderSize = 8;

// The number of entries (type filter CERT_SECTION_TYPE_ANY or PKCS signed data; `indices`
// receives up to `index_count` entry numbers when given). A file without a signature has none.
BOOL ImageEnumerateCertificates(HANDLE file, std::uint16_t type_filter, DWORD* certificate_count,
                                DWORD* indices, DWORD index_count);

// The first 8 bytes of entry `index`. ERROR_INVALID_PARAMETER for an index past the last entry.
BOOL ImageGetCertificateHeader(HANDLE file, DWORD index, WIN_CERTIFICATE* header);

// Entry `index` with its header into `certificate`, whose size `*required_length` gives; a short
// buffer fails with ERROR_INSUFFICIENT_BUFFER and the size needed in `*required_length`.
BOOL ImageGetCertificateData(HANDLE file, DWORD index, WIN_CERTIFICATE* certificate, DWORD* required_length);

}  // namespace win

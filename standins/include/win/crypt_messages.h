#pragma once
// Signed messages and certificate names, on the stand-in platform. A signed message is a DER
// CMS SignedData (as in a "<file>.p7s", win/wintrust.h); verifying one checks a signer's
// signature over its signed attributes with the certificate embedded for it. Trust in that
// certificate is WinVerifyTrust's question, not this one's. Thread-safe.

#include <cstdint>

#include "win/types.h"

namespace win {

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;
inline constexpr DWORD CERT_NAME_ATTR_TYPE = 3;

inline constexpr DWORD CRYPT_E_NO_SIGNER = 0x8009200E;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
inline constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  std::uint8_t* pbCertEncoded;
  DWORD cbCertEncoded;
  void* pCertInfo;   // not kept by the stand-ins
  void* hCertStore;  // not kept by the stand-ins
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPT_VERIFY_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  void* hCryptProv;
  void* pfnGetSignerCertificate;  // must be null: the embedded certificate is used
  void* pvGetArg;
};

// Verifies signer `signer_index` of a signed message and returns its certificate in
// `*signer_certificate` (free it with CertFreeCertificateContext). Decoded output is not
// offered: `decoded` must be null. Fails with CRYPT_E_ASN1_BADTAG for bytes that are no signed
// message, CRYPT_E_NO_SIGNER for an index past the last signer, NTE_BAD_SIGNATURE when the
// signer's signature does not verify, ERROR_INVALID_PARAMETER for a bad parameter block.
BOOL CryptVerifyMessageSignature(const CRYPT_VERIFY_MESSAGE_PARA* parameters, DWORD signer_index,
                                 const std::uint8_t* signed_blob, DWORD signed_blob_size, std::uint8_t* decoded,
                                 DWORD* decoded_size, PCCERT_CONTEXT* signer_certificate);

// CERT_NAME_ATTR_TYPE without an attribute id: the subject's commonName, else organizationName,
// else organizationalUnitName. Returns the characters written including the terminator; with a
// null `name` (or a size of 0) the size needed. A certificate without such a name gives 1 (the
// empty string).
DWORD CertGetNameStringW(PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void* type_parameter,
                         wchar_t* name, DWORD name_size);

BOOL CertFreeCertificateContext(PCCERT_CONTEXT certificate);

}  // namespace win

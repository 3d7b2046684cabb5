/*
 * Checks a signed message and hands back its signer's certificate, reads a name out of a
 * certificate, and frees the context. The trust functions do the signature and name work; this
 * code turns their results into Win32 return values and last errors. The certificate leaves as one
 * heap block holding both the context and its DER bytes, so a context from the verify call has to
 * end in CertFreeCertificateContext.
 */
#include "win/crypt_messages.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>

#include "fail_with_error.h"
#include "standins/utf.h"
#include "win/last_error.h"
#include "win/wintrust.h"

namespace win {
namespace {

// A certificate context together with the bytes it points at, freed as one block.
struct OwnedContext {
  CERT_CONTEXT context{};
  std::string der;
};

}  // namespace

BOOL CryptVerifyMessageSignature(const CRYPT_VERIFY_MESSAGE_PARA* parameters, DWORD signer_index,
                                 const std::uint8_t* signed_blob, DWORD signed_blob_size, std::uint8_t* decoded,
                                 DWORD* /*decoded_size*/, PCCERT_CONTEXT* signer_certificate) {
  // Cleared before the first check, so a caller sees null on each failure path and not a stale
  // pointer.
  if (signer_certificate) *signer_certificate = nullptr;
  if (parameters == nullptr || parameters->cbSize != sizeof(CRYPT_VERIFY_MESSAGE_PARA) ||
      parameters->pfnGetSignerCertificate != nullptr || decoded != nullptr || signed_blob == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const std::string_view blob(reinterpret_cast<const char*>(signed_blob), signed_blob_size);
  try {
    const auto certificate = trust::message_signer_certificate(blob, signer_index);
    if (!certificate) {
      // Bytes without a first signer are no signed message; past that, the index or the
      // signature is at fault.
      if (!trust::signer_certificate_of_signature(blob)) return fail(CRYPT_E_ASN1_BADTAG);
      return fail(signer_index > 0 ? CRYPT_E_NO_SIGNER : NTE_BAD_SIGNATURE);
    }
    if (signer_certificate) {
      auto owned = std::make_unique<OwnedContext>();
      // The bytes must be in place first: pbCertEncoded points into this string's own buffer, so
      // the string may not change or move afterwards.
      owned->der = *certificate;
      owned->context.dwCertEncodingType = X509_ASN_ENCODING;
      owned->context.pbCertEncoded = reinterpret_cast<std::uint8_t*>(owned->der.data());
      owned->context.cbCertEncoded = static_cast<DWORD>(owned->der.size());
      // The context is the block's first member, so its address frees the whole block.
      *signer_certificate = &owned.release()->context;
    }
    return TRUE;
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

DWORD CertGetNameStringW(PCCERT_CONTEXT certificate, DWORD type, DWORD /*flags*/, void* /*type_parameter*/,
                         wchar_t* name, DWORD name_size) {
  std::wstring text;
  if (certificate != nullptr && type == CERT_NAME_ATTR_TYPE) {
    const std::string utf8 = trust::certificate_name(
        std::string_view(reinterpret_cast<const char*>(certificate->pbCertEncoded), certificate->cbCertEncoded));
    text = standins::utf::to_wide(utf8).value_or(std::wstring());
  }
  // Includes the terminator: a three-letter name needs 4. No certificate, another type or text
  // that does not convert leaves the string empty and gives 1.
  const auto needed = static_cast<DWORD>(text.size() + 1);
  if (name == nullptr || name_size == 0) return needed;
  // Short buffers truncate: three letters into name_size 3 copies 2, adds the terminator and
  // returns 3.
  const DWORD copied = std::min<DWORD>(needed - 1, name_size - 1);
  std::wmemcpy(name, text.data(), copied);
  name[copied] = L'\0';
  return copied + 1;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT certificate) {
  // Null deletes nothing and still returns TRUE; another pointer must come from
  // CryptVerifyMessageSignature, since the cast assumes its block.
  delete reinterpret_cast<const OwnedContext*>(certificate);
  return TRUE;
}

}  // namespace win

#pragma once
// Code signatures on the stand-in platform.
//
// A file's signature is a detached DER CMS SignedData in "<file>.p7s" over the file's exact
// bytes, with the signer certificate (and any intermediates) embedded. WinVerifyTrust checks it
// against the machine's trusted roots, <root>/.system/trust/root/*.pem, at the current time and
// without revocation checks; a signer certificate that lists extended key usages must list code
// signing. Results:
//   0                        valid
//   TRUST_E_NOSIGNATURE      no "<file>.p7s", or one that is not a signature of this kind
//   TRUST_E_BAD_DIGEST       the file's bytes are not the signed bytes (changed after signing)
//   CERT_E_UNTRUSTEDROOT     the signer's chain does not end in a trusted root
//   CERT_E_EXPIRED           a certificate of the chain is outside its validity period
//   CERT_E_WRONG_USAGE       the signer's certificate is not for code signing
//   HRESULT_FROM_WIN32(2)    the file does not exist (other open errors likewise)
// Every signer of a doubly signed file must verify.
//
// Certificate stores are folders <root>/.system/trust/<store>/ of PEM files named by the
// certificate's upper-case SHA-1 thumbprint. All functions are thread-safe; nothing is cached.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "win/com.h"
#include "win/handles.h"
#include "win/types.h"

namespace win {

using HWND = struct HWND__*;

struct WINTRUST_FILE_INFO {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  HANDLE hFile;
  const GUID* pgKnownSubject;
};

struct WINTRUST_DATA {
  DWORD cbStruct;
  void* pPolicyCallbackData;
  void* pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  union {
    WINTRUST_FILE_INFO* pFile;
    void* pOther;
  };
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  LPWSTR pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  void* pSignatureSettings;
};

inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

inline constexpr DWORD WTD_UI_ALL = 1;
inline constexpr DWORD WTD_UI_NONE = 2;
inline constexpr DWORD WTD_REVOKE_NONE = 0;
inline constexpr DWORD WTD_CHOICE_FILE = 1;
inline constexpr DWORD WTD_STATEACTION_IGNORE = 0;
inline constexpr DWORD WTD_STATEACTION_VERIFY = 1;
inline constexpr DWORD WTD_STATEACTION_CLOSE = 2;

inline constexpr HRESULT TRUST_E_NOSIGNATURE = static_cast<HRESULT>(0x800B0100u);
inline constexpr HRESULT TRUST_E_BAD_DIGEST = static_cast<HRESULT>(0x80096010u);
inline constexpr HRESULT CERT_E_EXPIRED = static_cast<HRESULT>(0x800B0101u);
inline constexpr HRESULT CERT_E_UNTRUSTEDROOT = static_cast<HRESULT>(0x800B0109u);
inline constexpr HRESULT CERT_E_WRONG_USAGE = static_cast<HRESULT>(0x800B0110u);
inline constexpr HRESULT TRUST_E_PROVIDER_UNKNOWN = static_cast<HRESULT>(0x800B0001u);
inline constexpr HRESULT TRUST_E_ACTION_UNKNOWN = static_cast<HRESULT>(0x800B0002u);
inline constexpr HRESULT TRUST_E_SUBJECT_FORM_UNKNOWN = static_cast<HRESULT>(0x800B0003u);

// With WTD_STATEACTION_VERIFY (or IGNORE) and WTD_CHOICE_FILE: the check above of the file's
// path. WTD_STATEACTION_CLOSE releases nothing (no state is kept) and answers 0. Another action
// gives TRUST_E_ACTION_UNKNOWN, another union choice TRUST_E_SUBJECT_FORM_UNKNOWN.
LONG WinVerifyTrust(HWND window, const GUID* action, void* data);

}  // namespace win

namespace win::trust {

// "<file>.p7s".
std::filesystem::path signature_path(const std::filesystem::path& file);

// The check of WinVerifyTrust for a path.
HRESULT verify_file(const std::filesystem::path& file);
// The same for a file the caller holds open (readable descriptor): its bytes are read through
// `fd`, the signature from signature_path(file). The caller can then start the very file that
// was checked (from that descriptor, standins::spawn_options::program_fd), whatever happens to the
// path meanwhile.
HRESULT verify_open_file(int fd, const std::filesystem::path& file);

// The first signer's DER certificate of a file whose signature checks out (result 0), read from
// the very signature bytes that were checked; nullopt otherwise.
std::optional<std::string> verified_signer_certificate(const std::filesystem::path& file);
std::optional<std::string> verified_signer_certificate(int fd, const std::filesystem::path& file);

// The number of SignerInfos in "<file>.p7s"; 0 without a readable signature.
std::size_t signer_count(const std::filesystem::path& file);
// The DER certificate of the first signer of "<file>.p7s", without verifying anything.
std::optional<std::string> signer_certificate(const std::filesystem::path& file);
std::optional<std::string> signer_certificate_of_signature(std::string_view signature_der);
// The bytes of "<file>.p7s" (at most 1 MiB); nullopt when there is none.
std::optional<std::string> signature_bytes(const std::filesystem::path& file);
// The DER certificate of SignerInfo `index` of a signature, when that signer's signature over
// its signed attributes verifies with the certificate embedded for it (no chain, no content);
// nullopt otherwise.
std::optional<std::string> message_signer_certificate(std::string_view signature_der, std::size_t index);
// A certificate's display name: the subject's commonName, else organizationName, else
// organizationalUnitName (UTF-8); empty when the bytes are no DER certificate.
std::string certificate_name(std::string_view certificate_der);

// <root>/.system/trust/<store>.
std::filesystem::path store_folder(const std::string& store);
// Adds a certificate (PEM or DER bytes) to a store as "<THUMBPRINT>.pem", replacing an equal
// one; returns the thumbprint, or nullopt when the bytes hold no certificate or the file cannot
// be written.
std::optional<std::string> add_to_store(const std::string& store, std::string_view certificate);

// The file whose signer counts as the running program's (IsInternalClient): the target of
// /proc/self/exe (its signature is "<that path>.p7s"), unless a test names another file. An
// empty path restores the default.
std::filesystem::path own_image();
void set_own_image_for_testing(const std::filesystem::path& file);

}  // namespace win::trust

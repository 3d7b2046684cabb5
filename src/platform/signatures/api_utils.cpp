/*
 * Answers whether a file carries a valid signature and whether its signer is the certificate that
 * signed the running program, and builds poster addresses. The two forms of each public check
 * share one helper, where a negative descriptor selects the check by path. The functions in detail
 * throw on input they cannot use; the helpers catch that, log it and answer false. The running
 * program's signer is kept between calls, under a mutex.
 */
#include "platform/signatures/api_utils.h"

#include <climits>
#include <memory>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/path.h"
#include "logging/log.h"
#include "platform/signatures/kit_error.h"
#include "platform/signatures/signer_certificate.h"
#include "standins/utf.h"
#include "win/wintrust.h"

namespace norv::api {
namespace {

constexpr const char* kPosterPrefix = "poster://";
constexpr const char* kTag = "api_server";

std::string openssl_reason() {
  std::string reason = "OpenSSL error";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason = text;
  }
  // ERR_get_error() takes only the oldest entry from the thread's error queue. Clearing the rest
  // keeps leftovers from being reported as the reason for a later failure.
  ERR_clear_error();
  return reason;
}

std::wstring to_utf16_path(const std::string& path) {
  if (path.empty()) return {};
  auto wide = standins::utf::to_wide(path);
  if (!wide) throw NORV_KIT_ERROR("The path is not valid UTF-8", 1113);  // ERROR_NO_UNICODE_TRANSLATION
  return *wide;
}

// The running program's signer certificate, read once. A test may name another image
// (win::trust::set_own_image_for_testing); only then is it read again.
std::shared_ptr<X509> own_signer_certificate() {
  static std::mutex mutex;
  static bool made = false;
  static std::filesystem::path made_for;
  static std::shared_ptr<X509> own;
  std::lock_guard lock(mutex);
  const auto image = win::trust::own_image();
  if (!made || image != made_for) {
    // Set before the read, so that a failed read is remembered as well: own stays null and later
    // calls for the same image do not try again.
    made = true;
    made_for = image;
    own.reset();
    try {
      own = std::shared_ptr<X509>(detail::GetFileSignerCertificate(image.string()).release(), X509_free);
    } catch (const std::exception& error) {
      NORV_LOG_TAGGED(spdlog::level::err, kTag, "Reading the signer of %s failed: %s\n", image.c_str(),
                      error.what());
    }
  }
  return own;
}

}  // namespace

namespace detail {

X509Ptr ParseCertificate(std::uint32_t encoding_type, const unsigned char* bytes, std::size_t count,
                         pem_password_cb* callback, void* callback_data) {
  // The upper bound matters because count is narrowed to int for the memory BIO, which takes a
  // negative length to mean a null-terminated string.
  if (!(encoding_type & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) || bytes == nullptr || count == 0 ||
      count > static_cast<std::size_t>(INT_MAX))
    throw NORV_KIT_ERROR("Invalid certificate parameter", 87);  // ERROR_INVALID_PARAMETER
  // Only the exact value X509_ASN_ENCODING means DER; other accepted values, such as both flags
  // together or PKCS_7_ASN_ENCODING alone, are read as PEM.
  if (encoding_type == X509_ASN_ENCODING) {
    // d2i_X509 moves the pointer it is given, so it gets a copy and bytes stays as it was.
    const unsigned char* cursor = bytes;
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(count)));
    if (!certificate) throw NORV_KIT_ERROR(openssl_reason(), 0);
    return certificate;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes, static_cast<int>(count)), BIO_free);
  if (!bio) throw NORV_KIT_ERROR(openssl_reason(), 0);
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, callback, callback_data));
  if (!certificate) throw NORV_KIT_ERROR(openssl_reason(), 0);
  return certificate;
}

bool verify_signature(const std::string& path) {
  const std::wstring wide = to_utf16_path(path);
  // file only borrows the text of wide, which must therefore live until both WinVerifyTrust calls
  // are done.
  win::WINTRUST_FILE_INFO file{sizeof(win::WINTRUST_FILE_INFO), wide.c_str(), nullptr, nullptr};
  win::WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = win::WTD_UI_NONE;
  data.fdwRevocationChecks = win::WTD_REVOKE_NONE;
  data.dwUnionChoice = win::WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = win::WTD_STATEACTION_VERIFY;
  const win::LONG result = win::WinVerifyTrust(nullptr, &win::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);
  // The closing call releases the state that the verifying call left in data, so both must use the
  // same structure. The answer is taken from the first call, kept in result.
  data.dwStateAction = win::WTD_STATEACTION_CLOSE;
  win::WinVerifyTrust(nullptr, &win::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);
  return result == 0;
}

bool verify_signature(int fd, const std::string& path) {
  to_utf16_path(path);  // the same refusal of invalid text as the check by path
  return win::trust::verify_open_file(fd, std::filesystem::path(path)) == 0;
}

X509Ptr GetFileSignerCertificate(const std::string& path) { return GetFileSignerCertificate(-1, path); }

X509Ptr GetFileSignerCertificate(int fd, const std::string& path) {
  to_utf16_path(path);  // the same refusal of invalid text as the check
  // The signer comes from the very signature bytes that were checked, so a signature file
  // swapped in between cannot lend its signer to another file.
  const auto der = fd >= 0 ? win::trust::verified_signer_certificate(fd, std::filesystem::path(path))
                           : win::trust::verified_signer_certificate(path);
  // Null means that no verified signer was found; a certificate that is there but cannot be parsed
  // throws instead.
  if (!der) return nullptr;
  return ParseCertificate(X509_ASN_ENCODING, reinterpret_cast<const unsigned char*>(der->data()),
                          der->size());
}

}  // namespace detail

namespace {

bool verify_file_signature(int fd, const std::string& path) {
  try {
    return fd >= 0 ? detail::verify_signature(fd, path) : detail::verify_signature(path);
  } catch (const std::exception& error) {
    NORV_LOG_TAGGED(spdlog::level::err, kTag, "Signature check for %s failed: %s\n", path.c_str(),
                    error.what());
    return false;
  }
}

bool is_internal_client(int fd, const std::string& path) {
  // Without a signer of its own the program accepts no file as internal, so the file's signature
  // is not looked at in that case.
  const auto own = own_signer_certificate();
  if (!own) {
    NORV_LOG_TAGGED(spdlog::level::info, kTag,
                    "Signature check for %s failed because current executable signature is invalid!\n",
                    path.c_str());
    return false;
  }
  // Stays null when the read below throws, so such a file is logged with its error and then also
  // as FAILED.
  detail::X509Ptr certificate;
  try {
    certificate = detail::GetFileSignerCertificate(fd, path);
  } catch (const std::exception& error) {
    NORV_LOG_TAGGED(spdlog::level::err, kTag, "Signature check for %s failed: %s\n", path.c_str(),
                    error.what());
  }
  if (!certificate || X509_cmp(own.get(), certificate.get()) != 0) {
    NORV_LOG_TAGGED(spdlog::level::warn, kTag, "Signature check for %s - FAILED\n", path.c_str());
    return false;
  }
  NORV_LOG_TAGGED(spdlog::level::info, kTag, "Signature check for %s - PASSED\n", path.c_str());
  return true;
}

}  // namespace

bool VerifyFileSignature(const std::string& path) { return verify_file_signature(-1, path); }

bool VerifyFileSignature(int fd, const std::string& path) { return verify_file_signature(fd, path); }

bool IsInternalClient(const std::string& path) { return is_internal_client(-1, path); }

bool IsInternalClient(int fd, const std::string& path) { return is_internal_client(fd, path); }

// The path may name a file that does not exist yet: the existing part is resolved and the rest is
// only normalised, so data/./missing/../b.txt ends in data/b.txt.
std::string MakePosterUri(const std::string& path) {
  return kPosterPrefix + norv::filesystem::weakly_canonical(norv::filesystem::path(path)).generic_string();
}

}  // namespace norv::api

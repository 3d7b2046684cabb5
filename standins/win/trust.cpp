/*
 * Checks a file against a detached CMS signature stored beside it, and reads signer certificates
 * out of such signatures. A check starts from a path or an open descriptor and goes through
 * verify_descriptor(), which maps the file and loads the signature, to verify_bytes(), which
 * checks the signatures over the content, then each signer's chain, and returns 0 or a Windows
 * error code. WinVerifyTrust() takes the same way after looking at its arguments. signer_count()
 * and signer_certificate() only parse the signature, so their answers say what it claims and not
 * that the file matches.
 */
#include "win/wintrust.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "openssl_handles.h"
#include "standins/utf.h"
#include "standins/windows_error.h"
#include "trust_store.h"
#include "win/last_error.h"

namespace win::trust {
namespace {

// A certificate's DER bytes; nullopt when OpenSSL cannot encode it.
std::optional<std::string> der_of(X509* certificate) {
  // Given a null pointer, i2d_X509() allocates the buffer itself, so the bytes are copied and the
  // buffer goes back through OPENSSL_free().
  unsigned char* der = nullptr;
  const int size = i2d_X509(certificate, &der);
  if (size <= 0) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

// A signature larger than this is not one of ours: a few certificates and signer infos.
constexpr std::size_t kMaxSignatureBytes = 1 << 20;

using CmsPtr = std::unique_ptr<CMS_ContentInfo, OpensslDeleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpensslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
// Releases the certificates along with the stack, as CMS_get1_certs() requires: its result holds a
// reference of its own to each one.
void free_x509_stack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpensslDeleter<STACK_OF(X509), free_x509_stack>>;
// A stack of borrowed certificates: only the stack itself is freed.
void free_borrowed_stack(STACK_OF(X509) * stack) { sk_X509_free(stack); }
using BorrowedX509StackPtr =
    std::unique_ptr<STACK_OF(X509), OpensslDeleter<STACK_OF(X509), free_borrowed_stack>>;

// Clears OpenSSL's thread error queue on every exit, so one failed check leaves nothing behind.
struct ErrorQueueGuard {
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

// The bytes of an open regular file, mapped read-only for the length of a check.
class MappedFile {
 public:
  explicit MappedFile(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      error_ = errno;
      return;
    }
    if (!S_ISREG(status.st_mode)) {
      // Whatever is not a regular file, a device or pipe as well as a folder, is reported this
      // way.
      error_ = EISDIR;
      return;
    }
    size_ = static_cast<std::size_t>(status.st_size);
    // mmap() refuses a length of 0, so an empty file stays unmapped: error() is 0 and bytes() is
    // an empty view.
    if (size_ == 0) return;
    void* address = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
      error_ = errno;
      size_ = 0;
      return;
    }
    data_ = address;
  }
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  // Two copies would unmap the same range twice.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  int error() const { return error_; }
  // The view points into the mapping and must not outlive this object.
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  int error_ = 0;
};

// The whole signature file, or nullopt when it cannot be opened or read or is too large. An empty
// file gives an empty string, which parse_signed_data() then turns down.
std::optional<std::string> read_signature(const std::filesystem::path& file) {
  const int fd = ::open(signature_path(file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // The end of the file, a read error and a chunk that would pass the limit all leave here, but
    // only the end of the file returns the bytes. A signature of exactly 1048576 bytes still
    // passes, since the sum has to exceed the limit.
    if (got <= 0 || bytes.size() + static_cast<std::size_t>(got) > kMaxSignatureBytes) {
      ::close(fd);
      if (got == 0) return bytes;
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

CmsPtr parse_signed_data(std::string_view der) {
  if (der.empty()) return nullptr;
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  // CMS has other content types that parse just as well, such as enveloped data; only signed data
  // has signers to check.
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return nullptr;
  return cms;
}

// Folds OpenSSL's many verification errors into the answers used here. A certificate that is not
// valid yet counts as expired, and whatever is not about dates, such as a missing issuer, counts
// as an untrusted root.
HRESULT chain_result(int verify_error) {
  switch (verify_error) {
    case X509_V_OK:
      return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_E_EXPIRED;
    default:
      return CERT_E_UNTRUSTEDROOT;
  }
}

// The chain of one signer, built from the embedded certificates up to a trusted root.
HRESULT verify_signer(X509* signer, STACK_OF(X509) * embedded, X509_STORE* roots) {
  StoreCtxPtr context(X509_STORE_CTX_new());
  // The embedded certificates only help to build the chain; what it may end in comes from `roots`.
  if (!context || !X509_STORE_CTX_init(context.get(), roots, signer, embedded)) return CERT_E_UNTRUSTEDROOT;
  if (X509_verify_cert(context.get()) != 1) return chain_result(X509_STORE_CTX_get_error(context.get()));
  // A certificate that names its purposes must name code signing.
  if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) &&
      !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
    return CERT_E_WRONG_USAGE;
  return 0;
}

// Checks `signature_der` over `content`; on success `signer_der` (when given) receives the first
// signer's certificate, taken from the very signature that was checked.
HRESULT verify_bytes(std::string_view content, std::string_view signature_der, std::string* signer_der) {
  // Declared first so that it is destroyed last, after the OpenSSL objects below have been freed.
  ErrorQueueGuard clear_errors;
  CmsPtr cms = parse_signed_data(signature_der);
  // A signature that carries its own content is turned away here, because the answer has to be
  // about the bytes in `content`.
  if (!cms || !CMS_is_detached(cms.get())) return TRUST_E_NOSIGNATURE;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (infos == nullptr || sk_CMS_SignerInfo_num(infos) == 0) return TRUST_E_NOSIGNATURE;

  // First the signatures over the bytes, then each signer's chain on its own, so the answer
  // tells a changed file from an untrusted or expired signer.
  static const char kNothing = 0;  // an empty file still needs a readable buffer
  // The BIO borrows the bytes, so `content` has to outlive it. Its length is an int, which is why
  // verify_descriptor() turns larger files away first.
  BioPtr data(
      BIO_new_mem_buf(content.empty() ? &kNothing : content.data(), static_cast<int>(content.size())));
  if (!data) return TRUST_E_BAD_DIGEST;
  // CMS_BINARY keeps OpenSSL from translating line ends. CMS_NO_SIGNER_CERT_VERIFY leaves out the
  // chains, so no store is passed. The call also ties each signer to its certificate, which
  // CMS_get0_signers() below depends on, so it has to come first.
  if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) !=
      1)
    return TRUST_E_BAD_DIGEST;

  auto roots = load_store_roots();
  if (!roots) return CERT_E_UNTRUSTEDROOT;
  X509StackPtr embedded(CMS_get1_certs(cms.get()));
  BorrowedX509StackPtr signers(CMS_get0_signers(cms.get()));
  // Each signer info needs its certificate: two infos with one certificate found would leave a
  // signer whose chain is not checked.
  if (!signers || sk_X509_num(signers.get()) != sk_CMS_SignerInfo_num(infos)) return TRUST_E_NOSIGNATURE;
  for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
    // All signers have to pass; the first one that fails decides the result.
    const HRESULT result = verify_signer(sk_X509_value(signers.get(), i), embedded.get(), roots.get());
    if (result != 0) return result;
  }
  // The output is written only after the checks have passed, so a failure leaves `signer_der` as
  // it was.
  if (signer_der != nullptr) {
    auto first = signer_certificate_of_signature(signature_der);
    if (!first) return TRUST_E_NOSIGNATURE;
    *signer_der = std::move(*first);
  }
  return 0;
}

HRESULT verify_descriptor(int fd, const std::filesystem::path& file, std::string* signer_der) {
  const MappedFile mapped(fd);
  // A file that cannot be read is reported before its signature is looked for, so the caller sees
  // the system error and not a missing signature.
  if (mapped.error() != 0) return HRESULT_FROM_WIN32(standins::windows_error_from_errno(mapped.error()));
  const auto signature = read_signature(file);
  if (!signature) return TRUST_E_NOSIGNATURE;
  // Sizes above 2147483647 do not fit the int that the memory BIO takes.
  if (mapped.bytes().size() > static_cast<std::size_t>(INT32_MAX)) return TRUST_E_BAD_DIGEST;
  return verify_bytes(mapped.bytes(), *signature, signer_der);
}

HRESULT verify_path(const std::filesystem::path& file, std::string* signer_der) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return HRESULT_FROM_WIN32(standins::windows_error_from_errno(errno));
  const HRESULT result = verify_descriptor(fd, file, signer_der);
  ::close(fd);
  return result;
}

// Guards the override path below, which own_image() reads and the testing setter replaces.
std::mutex g_own_image_mutex;
std::filesystem::path g_own_image_override;

}  // namespace

// The ending is added and does not replace the old one: "agent.msi" has its signature in
// "agent.msi.p7s".
std::filesystem::path signature_path(const std::filesystem::path& file) { return file.string() + ".p7s"; }

HRESULT verify_file(const std::filesystem::path& file) { return verify_path(file, nullptr); }

// Checks the content behind `fd`, whatever `file` names by now; the path only serves to find the
// signature. The descriptor's read position does not matter, because the file is mapped from its
// start, and closing it stays with the caller.
HRESULT verify_open_file(int fd, const std::filesystem::path& file) {
  return verify_descriptor(fd, file, nullptr);
}

// Gives the certificate only when the whole check returned 0, so nullopt covers an unreadable
// file, a changed one and a failed chain alike.
std::optional<std::string> verified_signer_certificate(const std::filesystem::path& file) {
  std::string der;
  if (verify_path(file, &der) != 0) return std::nullopt;
  return der;
}

std::optional<std::string> verified_signer_certificate(int fd, const std::filesystem::path& file) {
  std::string der;
  if (verify_descriptor(fd, file, &der) != 0) return std::nullopt;
  return der;
}

// Counts the signers the signature lists without checking any of them. A missing or unreadable
// signature also gives 0.
std::size_t signer_count(const std::filesystem::path& file) {
  ErrorQueueGuard clear_errors;
  const auto signature = read_signature(file);
  if (!signature) return 0;
  CmsPtr cms = parse_signed_data(*signature);
  if (!cms) return 0;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  return infos ? static_cast<std::size_t>(sk_CMS_SignerInfo_num(infos)) : 0;
}

// Finds the certificate that belongs to the first signer info among the embedded ones. Neither the
// signature nor the chain is checked here; verify_bytes() calls this after it has done both.
std::optional<std::string> signer_certificate_of_signature(std::string_view signature_der) {
  ErrorQueueGuard clear_errors;
  CmsPtr cms = parse_signed_data(signature_der);
  if (!cms) return std::nullopt;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (infos == nullptr || sk_CMS_SignerInfo_num(infos) == 0) return std::nullopt;
  CMS_SignerInfo* first = sk_CMS_SignerInfo_value(infos, 0);
  X509StackPtr embedded(CMS_get1_certs(cms.get()));
  for (int i = 0; embedded && i < sk_X509_num(embedded.get()); ++i) {
    X509* candidate = sk_X509_value(embedded.get(), i);
    // The comparison returns 0 when the certificate is the one the signer info names.
    if (CMS_SignerInfo_cert_cmp(first, candidate) != 0) continue;
    return der_of(candidate);
  }
  return std::nullopt;
}

std::optional<std::string> signature_bytes(const std::filesystem::path& file) { return read_signature(file); }

// Checks one signer without having the content. `index` starts at 0, so with two signers 0 and 1
// are valid and 2 gives nullopt. The chain is not looked at.
std::optional<std::string> message_signer_certificate(std::string_view signature_der, std::size_t index) {
  ErrorQueueGuard clear_errors;
  CmsPtr cms = parse_signed_data(signature_der);
  if (!cms) return std::nullopt;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (infos == nullptr || index >= static_cast<std::size_t>(sk_CMS_SignerInfo_num(infos))) return std::nullopt;
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, static_cast<int>(index));
  X509StackPtr embedded(CMS_get1_certs(cms.get()));
  for (int i = 0; embedded && i < sk_X509_num(embedded.get()); ++i) {
    X509* candidate = sk_X509_value(embedded.get(), i);
    if (CMS_SignerInfo_cert_cmp(info, candidate) != 0) continue;
    // The signer's signature over its signed attributes (which hold the content digest): the
    // message is what this signer signed, whatever the content.
    CMS_SignerInfo_set1_signer_cert(info, candidate);
    // The result is 0 for a wrong signature and negative for an error, so only 1 counts as a
    // match.
    if (CMS_SignerInfo_verify(info) != 1) return std::nullopt;
    return der_of(candidate);
  }
  return std::nullopt;
}

// Reads the signer from the signature file alone, in contrast to verified_signer_certificate(),
// which checks the content first.
std::optional<std::string> signer_certificate(const std::filesystem::path& file) {
  const auto signature = read_signature(file);
  if (!signature) return std::nullopt;
  return signer_certificate_of_signature(*signature);
}

// Gives a readable name for a certificate: the common name, else the organization, else the
// organizational unit. A subject with only an organization "Norrvale" gives "Norrvale"; bytes that
// are no certificate, or a subject with none of the three, give an empty string.
std::string certificate_name(std::string_view certificate_der) {
  ErrorQueueGuard clear_errors;
  const auto* cursor = reinterpret_cast<const unsigned char*>(certificate_der.data());
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der.size())));
  if (!cert) return {};
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  for (const int nid : {NID_commonName, NID_organizationName, NID_organizationalUnitName}) {
    const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index < 0) continue;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int size = ASN1_STRING_to_UTF8(&utf8, value);
    // A negative size means that nothing was allocated, so there is nothing to free before the
    // next kind of name is tried.
    if (size < 0) continue;
    std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size));
    OPENSSL_free(utf8);
    return name;
  }
  return {};
}

// The path of the running program, or the override while one is set; setting an empty path brings
// the real one back. A link that cannot be read gives an empty path.
std::filesystem::path own_image() {
  {
    std::lock_guard lock(g_own_image_mutex);
    if (!g_own_image_override.empty()) return g_own_image_override;
  }
  std::error_code error;
  auto image = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : image;
}

void set_own_image_for_testing(const std::filesystem::path& file) {
  std::lock_guard lock(g_own_image_mutex);
  g_own_image_override = file;
}

}  // namespace win::trust

namespace win {

LONG WinVerifyTrust(HWND /*window*/, const GUID* action, void* data) {
  if (action == nullptr || !(*action == WINTRUST_ACTION_GENERIC_VERIFY_V2)) return TRUST_E_PROVIDER_UNKNOWN;
  auto* trust_data = static_cast<WINTRUST_DATA*>(data);
  if (trust_data == nullptr) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  // Verifying keeps no state between calls, so closing has nothing to release and succeeds before
  // the file fields are looked at.
  if (trust_data->dwStateAction == WTD_STATEACTION_CLOSE) return 0;
  // VERIFY and IGNORE lead to the same check; other state actions are refused.
  if (trust_data->dwStateAction != WTD_STATEACTION_VERIFY &&
      trust_data->dwStateAction != WTD_STATEACTION_IGNORE)
    return TRUST_E_ACTION_UNKNOWN;
  if (trust_data->dwUnionChoice != WTD_CHOICE_FILE || trust_data->pFile == nullptr ||
      trust_data->pFile->pcwszFilePath == nullptr)
    return TRUST_E_SUBJECT_FORM_UNKNOWN;
  const auto path = standins::utf::to_utf8(trust_data->pFile->pcwszFilePath);
  // Text that cannot be converted to UTF-8 is answered like an empty path, as a file that is not
  // there.
  if (!path || path->empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return trust::verify_file(*path);
}

}  // namespace win

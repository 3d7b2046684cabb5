#include "trust_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "openssl_handles.h"
#include "standins/layout_files.h"
#include "standins/system_root.h"
#include "win/wintrust.h"

namespace win::trust {
namespace {

std::string read_small_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

X509Ptr parse_certificate(std::string_view bytes) {
  if (bytes.rfind("-----BEGIN", 0) == 0 ||
      bytes.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos) {
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  }
  const auto* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())));
  // DER with trailing bytes is not one certificate.
  if (cert && cursor != reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size())) return nullptr;
  return cert;
}

std::optional<std::string> upper_hex_sha1(X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  if (size <= 0) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  const int ok = EVP_Digest(der, static_cast<std::size_t>(size), digest, &digest_size, EVP_sha1(), nullptr);
  OPENSSL_free(der);
  if (!ok) return std::nullopt;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < digest_size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace

X509StorePtr load_store_roots() {
  X509StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  std::error_code error;
  for (std::filesystem::directory_iterator it(store_folder("root"), error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() != ".pem" || !it->is_regular_file(error)) continue;
    const std::string text = read_small_file(it->path());
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    while (bio) {
      X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) break;
      X509_STORE_add_cert(store.get(), cert.get());  // takes its own reference; duplicates are fine
    }
  }
  ERR_clear_error();  // the end of each file leaves a "no start line" behind
  return store;
}

std::filesystem::path store_folder(const std::string& store) {
  return standins::root::system_folder() / "trust" / store;
}

std::optional<std::string> add_to_store(const std::string& store, std::string_view certificate) {
  X509Ptr cert = parse_certificate(certificate);
  ERR_clear_error();
  if (!cert) return std::nullopt;
  const auto thumbprint = upper_hex_sha1(cert.get());
  if (!thumbprint) return std::nullopt;

  // The stores are the machine's, read by every account and written by root: the layout's folder
  // and file modes (0755, 0644), whatever the umask.
  const auto folder = store_folder(store);
  try {
    standins::root::ensure_made();  // a missing root is made there alone, judged as it is made
    standins::layout::create_folders(folder);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert.get())) return std::nullopt;
  char* pem = nullptr;
  const long pem_size = BIO_get_mem_data(bio.get(), &pem);

  // Written beside the target and renamed over it, so a reader never sees half a file.
  const auto target = folder / (*thumbprint + ".pem");
  const auto temporary = folder / ("." + *thumbprint + "." + std::to_string(::getpid()) + ".tmp");
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, standins::layout::kFileMode);
  if (fd < 0) return std::nullopt;
  // open applied the umask; the file is synced before it is renamed into place.
  const bool written = ::fchmod(fd, standins::layout::kFileMode) == 0 &&
                       ::write(fd, pem, static_cast<std::size_t>(pem_size)) == pem_size && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return std::nullopt;
  }
  // And the folder after the rename, so that the new name lasts.
  if (const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
  return thumbprint;
}

}  // namespace win::trust

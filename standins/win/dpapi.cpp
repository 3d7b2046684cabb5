/*
 * Seals bytes into a self-describing blob with AES-256-GCM and opens such blobs again. Sealing
 * writes a header (magic, version, scope, SID, description, nonce), then the ciphertext and the
 * tag; opening parses that layout, finds the key through dpapi::scope_key and decrypts. Both
 * directions share one cipher routine, which authenticates the header and the caller's entropy
 * along with the data. Results go out in LocalAlloc memory that the caller releases with
 * LocalFree.
 */
#include "win/dpapi.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "dpapi_keys.h"
#include "fail_with_error.h"
#include "standins/faults.h"
#include "standins/identity.h"
#include "standins/utf.h"
#include "win/last_error.h"

namespace win {
namespace {

constexpr char kMagic[4] = {'N', 'D', 'P', 'A'};
// parse_blob accepts this value alone, so a changed layout under the same number would misread
// blobs already stored.
constexpr unsigned char kVersion = 1;
constexpr unsigned char kUserScope = 0;
constexpr unsigned char kMachineScope = 1;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// The parts of a blob, as views into its bytes.
struct BlobParts {
  unsigned char scope = 0;
  // Sealing leaves this empty for machine scope; a user blob with an empty SID is refused when
  // opened.
  std::string_view sid;
  std::string_view description;  // UTF-16LE
  std::string_view header;       // everything up to and including the nonce: the authenticated data
  std::string_view nonce;
  std::string_view ciphertext;
  std::string_view tag;
};

// Low byte first: 300 (0x012C) becomes 2C 01. Bits above the sixteenth are dropped, so the value
// must stay below 65536.
void put_u16(std::string& out, std::size_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put_u32(std::string& out, std::size_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// Reads the layout; false for anything that is not a blob of ours.
bool parse_blob(std::string_view bytes, BlobParts& parts) {
  std::size_t at = 0;
  // `at` never passes the end, so the subtraction cannot wrap, and comparing against what is left
  // avoids the overflow that `at + count` could have with a huge length from the blob.
  auto take = [&](std::size_t count, std::string_view& out) {
    if (bytes.size() - at < count) return false;
    out = bytes.substr(at, count);
    at += count;
    return true;
  };
  // Undoes put_u16 and put_u32: 2C 01 gives 0x2C | 0x01 << 8 = 300. The unsigned char cast keeps
  // bytes from 0x80 up from being sign-extended into the higher bits.
  auto take_number = [&](std::size_t width, std::size_t& out) {
    std::string_view raw;
    if (!take(width, raw)) return false;
    out = 0;
    for (std::size_t i = 0; i < width; ++i)
      out |= static_cast<std::size_t>(static_cast<unsigned char>(raw[i])) << (8 * i);
    return true;
  };
  std::string_view magic, fixed;
  std::size_t sid_size = 0, description_size = 0;
  if (!take(4, magic) || std::memcmp(magic.data(), kMagic, 4) != 0) return false;
  if (!take(2, fixed) || static_cast<unsigned char>(fixed[0]) != kVersion) return false;
  parts.scope = static_cast<unsigned char>(fixed[1]);
  if (parts.scope != kUserScope && parts.scope != kMachineScope) return false;
  if (!take_number(2, sid_size) || !take(sid_size, parts.sid)) return false;
  // UTF-16LE takes two bytes per unit, so an odd length cannot be a description.
  if (!take_number(4, description_size) || description_size % 2 != 0 ||
      !take(description_size, parts.description))
    return false;
  if (!take(kNonceBytes, parts.nonce)) return false;
  // Must cover the same bytes that sealing authenticated. With a 10-character SID and a 4-unit
  // description that is 4 + 2 + 2 + 10 + 4 + 8 + 12 = 42 bytes.
  parts.header = bytes.substr(0, at);
  // Exactly 16 bytes left is valid: the ciphertext is then empty and the blob opens to empty data.
  if (bytes.size() - at < kTagBytes) return false;
  parts.ciphertext = bytes.substr(at, bytes.size() - at - kTagBytes);
  parts.tag = bytes.substr(bytes.size() - kTagBytes);
  return true;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// AES-256-GCM over `input` with `header` and the entropy as authenticated data. For decryption
// `tag` is checked; for encryption it is filled. False when the tag does not match.
bool run_cipher(bool encrypt, const dpapi::Key& key, std::string_view nonce, std::string_view header,
                const DATA_BLOB* entropy, std::string_view input, std::string& output, unsigned char* tag) {
  CipherPtr context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, because the length has to be known when the nonce is read.
  if (!init(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) ||
      !EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) ||
      !init(context.get(), nullptr, nullptr, key.data(), bytes_of(nonce)))
    return false;
  int length = 0;
  // A null output buffer marks the bytes as authenticated only, not encrypted. Such data has to go
  // in before the first byte of `input`.
  if (!update(context.get(), nullptr, &length, bytes_of(header), static_cast<int>(header.size())))
    return false;
  // Entropy of zero length counts as none, so a null pointer and an empty blob give the same tag.
  if (entropy != nullptr && entropy->cbData > 0 &&
      !update(context.get(), nullptr, &length, entropy->pbData, static_cast<int>(entropy->cbData)))
    return false;
  // GCM adds no padding, so the output is as long as the input and the final step writes no
  // further bytes.
  output.assign(input.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(output.data());
  if (!input.empty() && !update(context.get(), out, &length, bytes_of(input), static_cast<int>(input.size())))
    return false;
  // The expected tag has to be set before the final step, which does the comparison. Until that
  // succeeds `output` holds unverified plaintext, so a caller must discard it on false.
  if (!encrypt && !EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag)) return false;
  int final_length = 0;
  const bool finished = encrypt ? EVP_EncryptFinal_ex(context.get(), out + input.size(), &final_length) == 1
                                : EVP_DecryptFinal_ex(context.get(), out + input.size(), &final_length) == 1;
  if (!finished) return false;
  // The tag exists only once the final step has run.
  if (encrypt && !EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag)) return false;
  return true;
}

// The blob's description as UTF-8, the name the dpapi.unprotect fault point matches; empty when
// it is not valid text.
std::string description_text(const BlobParts& parts) {
  const auto utf16 = standins::utf::from_utf16le(parts.description);
  const auto wide = utf16 ? standins::utf::from_utf16(*utf16) : std::nullopt;
  return wide ? standins::utf::to_utf8(*wide).value_or(std::string()) : std::string();
}

// `out` is written only after the allocation succeeds, so a failure leaves the caller's blob as it
// was.
bool hand_out(std::string_view bytes, DATA_BLOB* out) {
  auto* memory = static_cast<BYTE*>(LocalAlloc(0, bytes.size()));
  if (memory == nullptr) return false;
  if (!bytes.empty()) std::memcpy(memory, bytes.data(), bytes.size());
  out->pbData = memory;
  out->cbData = static_cast<DWORD>(bytes.size());
  return true;
}

}  // namespace

BOOL CryptProtectData(const DATA_BLOB* data_in, LPCWSTR description, const DATA_BLOB* entropy,
                      void* /*reserved*/, void* /*prompt*/, DWORD flags, DATA_BLOB* data_out) {
  // A null pointer with a size of zero is accepted as empty input.
  if (data_in == nullptr || data_out == nullptr || (data_in->cbData > 0 && data_in->pbData == nullptr))
    return fail(ERROR_INVALID_PARAMETER);
  const bool machine = (flags & CRYPTPROTECT_LOCAL_MACHINE) != 0;
  const std::string sid = machine ? std::string() : standins::effective_account().sid;
  // An empty SID means the machine scope to scope_key, so going on here would seal a user's secret
  // under the machine key.
  if (!machine && sid.empty()) return fail(ERROR_NO_TOKEN);  // an account the machine does not know

  std::string description_bytes;
  if (description != nullptr) {
    const auto utf16 = standins::utf::to_utf16(description);
    if (!utf16) return fail(ERROR_INVALID_PARAMETER);
    description_bytes = standins::utf::to_utf16le(*utf16);
  }
  // A key another account could have chosen, or none to be had: access denied.
  const auto scope = dpapi::scope_key(sid, /*create=*/true);
  if (!scope.key) return fail(ERROR_ACCESS_DENIED);
  const auto& key = scope.key;

  std::string blob(kMagic, sizeof kMagic);
  blob += static_cast<char>(kVersion);
  blob += static_cast<char>(machine ? kMachineScope : kUserScope);
  // Fits in 16 bits: scope_key has already refused a SID longer than 184 characters.
  put_u16(blob, sid.size());
  blob += sid;
  put_u32(blob, description_bytes.size());
  blob += description_bytes;
  // Drawn anew for each blob, since GCM loses its protection when a nonce repeats under one key.
  unsigned char nonce[kNonceBytes];
  if (::getrandom(nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce))
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  blob.append(reinterpret_cast<const char*>(nonce), sizeof nonce);

  std::string ciphertext;
  unsigned char tag[kTagBytes];
  const std::string_view plaintext(reinterpret_cast<const char*>(data_in->pbData), data_in->cbData);
  // At this point `blob` ends with the nonce and is exactly the header to authenticate. Ciphertext
  // and tag may be appended only after this call, or opening would authenticate different bytes.
  if (!run_cipher(true, *key, {reinterpret_cast<const char*>(nonce), sizeof nonce}, blob, entropy, plaintext,
                  ciphertext, tag))
    return fail(ERROR_INVALID_DATA);
  blob += ciphertext;
  blob.append(reinterpret_cast<const char*>(tag), sizeof tag);
  if (!hand_out(blob, data_out)) return fail(ERROR_NOT_ENOUGH_MEMORY);
  return TRUE;
}

BOOL CryptUnprotectData(const DATA_BLOB* data_in, LPWSTR* description, const DATA_BLOB* entropy,
                        void* /*reserved*/, void* /*prompt*/, DWORD /*flags*/, DATA_BLOB* data_out) {
  if (data_in == nullptr || data_out == nullptr || (data_in->cbData > 0 && data_in->pbData == nullptr))
    return fail(ERROR_INVALID_PARAMETER);
  BlobParts parts;
  if (!parse_blob({reinterpret_cast<const char*>(data_in->pbData), data_in->cbData}, parts))
    return fail(ERROR_INVALID_PARAMETER);
  // Needs the parsed description, and comes before the account and key checks, so an armed fault
  // decides the error whoever is calling. The description is not yet authenticated here.
  if (const auto fault = standins::faults::hit(standins::faults::dpapi_unprotect, description_text(parts)))
    return fail(fault->error_or(ERROR_INVALID_DATA));

  // A user blob opens only for that user; the key is never made here. A header changed to
  // another scope or user fails like a wrong user: the header is authenticated.
  const bool user_scope = parts.scope == kUserScope;
  if (user_scope && (parts.sid.empty() || parts.sid != standins::effective_account().sid))
    return fail(ERROR_INVALID_DATA);
  // A key another account could have chosen is refused as access denied, apart from a key that
  // is gone or unreadable (the data cannot be opened).
  const auto scope = dpapi::scope_key(user_scope ? std::string(parts.sid) : std::string(), /*create=*/false);
  if (!scope.key)
    return fail(scope.failure == dpapi::KeyFailure::unsafe ? ERROR_ACCESS_DENIED : ERROR_INVALID_DATA);
  const auto& key = scope.key;

  std::string plaintext;
  // run_cipher takes a writable tag because encryption fills it, so the read-only view is copied.
  unsigned char tag[kTagBytes];
  std::memcpy(tag, parts.tag.data(), kTagBytes);
  if (!run_cipher(false, *key, parts.nonce, parts.header, entropy, parts.ciphertext, plaintext, tag))
    return fail(ERROR_INVALID_DATA);

  // Both results are prepared before either is handed out, so a failure leaves the caller with no
  // half-filled pair to free.
  LPWSTR description_copy = nullptr;
  if (description != nullptr) {
    const auto utf16 = standins::utf::from_utf16le(parts.description);
    const auto wide = utf16 ? standins::utf::from_utf16(*utf16) : std::nullopt;
    if (!wide) return fail(ERROR_INVALID_DATA);
    description_copy = static_cast<LPWSTR>(LocalAlloc(0, (wide->size() + 1) * sizeof(wchar_t)));
    if (description_copy == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
    std::wmemcpy(description_copy, wide->c_str(), wide->size() + 1);
  }
  if (!hand_out(plaintext, data_out)) {
    // The caller has not been given this copy yet, so it would leak if not freed here.
    LocalFree(description_copy);
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (description != nullptr) *description = description_copy;
  return TRUE;
}

}  // namespace win

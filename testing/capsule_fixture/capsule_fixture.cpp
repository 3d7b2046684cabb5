/*
 * Builds capsules and individual files in memory, and also signs capsules and runs xdelta3 for
 * deltas. The makers generate JSON text, pass each block of the second form and of individual
 * files through transform, and join the parts as length-prefixed fields behind a magic number. The
 * first form skips transform. A block's password comes from the header or from the file's manifest
 * entry, so those texts and the encryption must use the same values. Failures in the crypto and
 * compression libraries are thrown, while a refusal by xdelta3 is returned to the caller.
 */
#include "testing/capsule_fixture/capsule_fixture.h"

#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <lzma.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

namespace testing_support::capsule_fixture {
namespace {

using ordered_json = nlohmann::ordered_json;

// These go through u32le, so the low byte comes first in the output: 0x20210506 is written as 06
// 05 21 20.
constexpr std::uint32_t k_capsule_plain_magic = 0x20170110;
constexpr std::uint32_t k_capsule_magic = 0x20210506;
constexpr std::uint32_t k_individual_file_magic = 0x20210521;

// Makes a C release function part of the pointer's type, so the OpenSSL objects are released on
// the throwing paths too. The function must return void, which is why the BIO below uses
// BIO_free_all and not BIO_free.
template <typename T, void (*Free)(T*)>
struct deleter {
  void operator()(T* p) const { Free(p); }
};
using cipher_context = std::unique_ptr<EVP_CIPHER_CTX, deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using digest_context = std::unique_ptr<EVP_MD_CTX, deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using private_key = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY, EVP_PKEY_free>>;

// Works on unsigned bytes so that the shift cannot bring in sign bits: 0xAF gives index 10, then
// 15, hence "af".
std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

// Returns the 32 raw bytes; sha256_hex makes the text form, and sign_capsule_hex needs the raw
// one.
std::string sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// The block as the service writes it: compressed first, then encrypted.
std::string transform(const std::optional<content_key>& key, const std::string& compression,
                      std::uint32_t xz_preset, const std::string& password, const std::string& plain) {
  // Any name other than "xz" leaves the bytes uncompressed, though header_text still writes that
  // name, so a test can produce a header with an unknown compression.
  std::string block = compression == "xz" ? xz_compress(plain, xz_preset) : plain;
  if (key) block = encrypt_block(*key, password, block);
  return block;
}

std::string header_text(const std::optional<content_key>& key, const char* digest_name,
                        const std::optional<std::string>& digest, const std::string& compression) {
  // Starting from an object rather than a null value makes an empty header come out as "{}".
  // Members keep the order of insertion, so reordering the lines below changes the output bytes.
  ordered_json header = ordered_json::object();
  if (key) header["key-id"] = key->name;
  if (digest) header[digest_name] = *digest;
  if (!compression.empty()) header["compression"] = compression;
  return header.dump();
}

std::string manifest_text(const std::vector<fixture_file>& files) {
  // An explicit array makes a manifest without files read {"files":[]} and not null. Member order
  // is fixed here as well.
  ordered_json list = ordered_json::array();
  for (const auto& file : files) {
    ordered_json entry;
    entry["name"] = file.name;
    entry["mode"] = file.mode;
    if (!file.link.empty()) entry["link"] = file.link;
    if (file.sha) entry["sha"] = *file.sha;
    list.push_back(std::move(entry));
  }
  ordered_json manifest;
  manifest["files"] = std::move(list);
  return manifest.dump();
}

std::filesystem::path make_scratch() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char name[] = "/tmp/nr-capsule-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  return name;
}

void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before a child process opens it.
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened yields an empty string, which read_key_file relies on to detect a
// missing key.
std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool run_quietly(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

}  // namespace

std::string u32le(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// The length counts the payload alone: "hi" becomes 02 00 00 00 68 69, and an empty payload is
// four zero bytes. The payload must be shorter than 4 GiB for its size to fit.
std::string length_prefixed(const std::string& payload) {
  return u32le(static_cast<std::uint32_t>(payload.size())) + payload;
}

// Password and key name alone determine the result, so a reader can derive the same IV from the
// "key-id" and the digest text stored in the container.
std::string block_iv(const std::string& password, const std::string& key_name) {
  unsigned char iv[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(key_name.data()),
                        static_cast<int>(key_name.size()), 1000, EVP_sha512(), sizeof iv, iv) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return std::string(reinterpret_cast<const char*>(iv), sizeof iv);
}

std::string encrypt_block(const content_key& key, const std::string& password, const std::string& plain) {
  // OpenSSL takes a bare pointer and reads 16 bytes for this cipher whatever the string's length,
  // so the size has to be checked first.
  if (key.bytes.size() != 16) throw std::runtime_error("an AES-128 key has 16 bytes");
  const std::string iv = block_iv(password, key.name);
  cipher_context context(EVP_CIPHER_CTX_new());
  // The order matters: choose the cipher, set the IV length, then give key and IV. GCM assumes a
  // 12-byte IV by default, so passing the 32-byte one before changing the length would use just
  // its first 12 bytes.
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.bytes.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1)
    throw std::runtime_error("AES-GCM set-up failed");
  // GCM output is as long as its input, so no room for padding is needed. An empty input skips the
  // update and gives an empty block.
  std::string cipher(plain.size(), '\0');
  int produced = 0;
  if (!plain.empty() && EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(cipher.data()),
                                          &produced, reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<int>(plain.size())) != 1)
    throw std::runtime_error("AES-GCM encryption failed");
  return cipher;
}

std::string xz_compress(const std::string& plain, std::uint32_t preset) {
  // The bound is liblzma's worst case for this input size, which lets a single call encode
  // everything; the string is then cut to the bytes used.
  std::string out(lzma_stream_buffer_bound(plain.size()), '\0');
  std::size_t used = 0;
  if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &used, out.size()) != LZMA_OK)
    throw std::runtime_error("xz compression failed");
  out.resize(used);
  return out;
}

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock also writes a NUL, hence the extra byte, but leaves it out of its count. 16
  // key bytes need 4 * 6 + 1 = 25 here and are cut to 24.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// A manifest text given by the caller replaces just the manifest; the file blocks still follow
// `files`, so the two can be made to disagree on purpose.
std::string make_capsule(const capsule_description& d) {
  const std::string manifest = d.manifest_text ? *d.manifest_text : manifest_text(d.files);
  std::string out;
  if (d.form == capsule_form::first) {
    // The first form has no header and ignores key, digest and compression. For the known answer:
    // 4 for the magic, 4 + 39 for the manifest and 4 + 2 for "hi" make 53 bytes.
    out = u32le(k_capsule_plain_magic) + length_prefixed(manifest);
    for (const auto& file : d.files)
      if (file.link.empty()) out += length_prefixed(file.content);
    return out;
  }
  const std::string header =
      d.header_text ? *d.header_text : header_text(d.key, "header-sha", d.header_sha, d.compression);
  // The header stays readable, since it names the key and holds the manifest's password. For the
  // known answer: 4, then 4 + 34 for the header, 4 + 50 for the manifest and 4 + 2 for the file
  // make 102 bytes.
  out = u32le(k_capsule_magic) + length_prefixed(header) +
        length_prefixed(transform(d.key, d.compression, d.xz_preset, d.header_sha.value_or(""), manifest));
  // Blocks carry no names, so they can be matched to the manifest just by order, with link entries
  // skipped.
  for (const auto& file : d.files)
    if (file.link.empty())
      out +=
          length_prefixed(transform(d.key, d.compression, d.xz_preset, file.sha.value_or(""), file.content));
  return out;
}

// One payload and no manifest; the password sits in the header as "file-sha", where a capsule has
// "header-sha".
std::string make_individual_file(const individual_file_description& d) {
  const std::string header =
      d.header_text ? *d.header_text : header_text(d.key, "file-sha", d.file_sha, d.compression);
  return u32le(k_individual_file_magic) + length_prefixed(header) +
         length_prefixed(transform(d.key, d.compression, d.xz_preset, d.file_sha.value_or(""), d.content));
}

std::string sha256_hex(const std::string& bytes) {
  const std::string digest = sha256(bytes);
  return hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// The message being signed is the capsule's raw digest, and EVP_DigestSign hashes it once more. A
// verifier must therefore pass the 32-byte digest as the message, not the capsule itself.
std::string sign_capsule_hex(const std::string& capsule, const std::string& private_key_pem) {
  std::unique_ptr<BIO, deleter<BIO, BIO_free_all>> bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  private_key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) throw std::runtime_error("cannot read the private key");
  const std::string digest = sha256(capsule);
  digest_context context(EVP_MD_CTX_new());
  std::size_t size = 0;
  // With a null output buffer EVP_DigestSign reports the largest signature size, which is used to
  // allocate the string below.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(digest.data()),
                     digest.size()) != 1)
    throw std::runtime_error("signing failed");
  std::string signature(size, '\0');
  // `size` is the room available on entry and the bytes written on return, so the hexadecimal text
  // is made from `size`.
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1)
    throw std::runtime_error("signing failed");
  return hex(reinterpret_cast<const unsigned char*>(signature.data()), size);
}

std::string keys_folder() { return NORV_TEST_KEYS_DIR; }

std::string read_key_file(const std::string& file_name) {
  const std::string text = read_bytes(std::filesystem::path(keys_folder()) / file_name);
  // An empty file is treated like a missing one, because read_bytes gives the same result for
  // both.
  if (text.empty()) throw std::runtime_error("missing key file " + file_name);
  return text;
}

bool make_delta(const std::string& old_bytes, const std::string& new_bytes, const std::string& options,
                std::string& delta) {
  // The options reach a shell: only letters, digits, blanks and dashes.
  for (char c : options)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '-')
      throw std::invalid_argument("unexpected character in xdelta3 options");
  // Created after the options are checked, so a rejected option leaves no folder behind.
  const std::filesystem::path folder = make_scratch();
  write_bytes(folder / "old", old_bytes);
  write_bytes(folder / "new", new_bytes);
  // Run inside the folder: without -A the delta's application header names both files.
  const bool made =
      run_quietly("cd '" + folder.string() + "' && xdelta3 -q -f -e " + options + " -s old new delta");
  // `delta` is left as it was when xdelta3 fails; the folder is removed either way.
  if (made) delta = read_bytes(folder / "delta");
  std::filesystem::remove_all(folder);
  return made;
}

std::optional<std::string> reference_patch(const std::string& old_bytes, const std::string& delta) {
  const std::filesystem::path folder = make_scratch();
  write_bytes(folder / "old", old_bytes);
  write_bytes(folder / "delta", delta);
  // Stays nullopt on failure, which keeps a refusal distinct from a delta that decodes to an empty
  // file.
  std::optional<std::string> target;
  if (run_quietly("cd '" + folder.string() + "' && xdelta3 -q -f -d -s old delta target"))
    target = read_bytes(folder / "target");
  std::filesystem::remove_all(folder);
  return target;
}

// Counts 0 to 15 into the 16 bytes that encrypt_block demands.
content_key known_answer_key() {
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(i));
  return {"k1", bytes, 1};
}

capsule_description known_answer_first_form() {
  capsule_description d;
  d.form = capsule_form::first;
  // Mode 420 is decimal for octal 0644 (6 * 64 + 4 * 8 + 4); JSON numbers have no octal form.
  d.files = {{"a.txt", 420, "hi", "", std::nullopt}};
  return d;
}

// Compression stays empty, so the header has no "compression" member and the blocks are encrypted
// without being compressed.
capsule_description known_answer_second_form() {
  capsule_description d;
  d.form = capsule_form::second;
  d.key = known_answer_key();
  d.header_sha = "hdr";
  d.files = {{"a.txt", 420, "hi", "", std::string("s1")}};
  return d;
}

}  // namespace testing_support::capsule_fixture

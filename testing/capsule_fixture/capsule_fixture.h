#pragma once
// The capsule maker for tests, benchmarks and the capsule-fixture program: writes depot capsules
// of both forms and individual files (with or without an access-group key, with or without xz),
// signs capsules with the keys of testing/keys, prints MACs and makes VCDIFF deltas with the
// xdelta3 program.
//
// It is written from the container format alone, on libcrypto, liblzma and nlohmann-json, and
// shares no code with the reader it tests. Same inputs give the same bytes: JSON members are
// written in a fixed order without white space, xz uses one preset and check, RSA PKCS #1 v1.5
// signatures are deterministic, and deltas are made from files with fixed names.
//
// Pure functions except make_delta (a scratch folder and a child process); any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support::capsule_fixture {

// An access-group key: its name (the salt of every IV and the header's "key-id") and its 16 raw
// bytes. `version` is what a key record built from it carries (see key_record_* below).
struct content_key {
  std::string name;
  std::string bytes;
  std::uint32_t version = 1;
};

struct fixture_file {
  std::string name;
  std::uint32_t mode = 420;
  std::string content;
  // Written to the manifest when not empty; such an entry has no block.
  std::string link;
  // The manifest's "sha" (and the block's password) when set.
  std::optional<std::string> sha;
};

enum class capsule_form { first, second };

struct capsule_description {
  capsule_form form = capsule_form::second;
  // Second form: "key-id" names the key and every block is encrypted with it.
  std::optional<content_key> key;
  // Second form: "header-sha", the manifest block's password, written when set.
  std::optional<std::string> header_sha;
  // Second form: "compression", written when not empty; "xz" compresses every block.
  std::string compression;
  std::uint32_t xz_preset = 6;
  std::vector<fixture_file> files;
  // Exact header or manifest text in place of the generated one, for malformed cases. The text
  // is transformed like the generated one would be.
  std::optional<std::string> header_text;
  std::optional<std::string> manifest_text;
};

struct individual_file_description {
  std::optional<content_key> key;
  // "file-sha", the payload's password, written when set.
  std::optional<std::string> file_sha;
  std::string compression;
  std::uint32_t xz_preset = 6;
  std::string content;
  std::optional<std::string> header_text;
};

// The container bytes.
std::string make_capsule(const capsule_description& description);
std::string make_individual_file(const individual_file_description& description);

// The pieces the makers use, for tests that build containers by hand.
std::string u32le(std::uint32_t value);
std::string length_prefixed(const std::string& payload);
// PBKDF2-HMAC-SHA512(password, salt = key name, 1000 iterations, 32 bytes).
std::string block_iv(const std::string& password, const std::string& key_name);
// AES-128-GCM encryption of `plain` under the key with block_iv(password, key.name); no tag.
std::string encrypt_block(const content_key& key, const std::string& password, const std::string& plain);
// One xz stream (CRC-64 check; preset 6 unless a faster one is asked for, as benchmark data does).
std::string xz_compress(const std::string& plain, std::uint32_t preset = 6);
// The key's bytes in standard base64, as a key record's "key" carries them.
std::string base64(const std::string& bytes);

// SHA-256 as 64 lower-case digits: a depot's MAC.
std::string sha256_hex(const std::string& bytes);
// The hexadecimal RSASSA-PKCS1-v1_5 SHA-256 signature of the capsule's 32-byte digest under the
// PEM private key. Throws std::runtime_error when the key cannot be read or signing fails.
std::string sign_capsule_hex(const std::string& capsule, const std::string& private_key_pem);

// testing/keys, and the text of one of its files ("corvidaplus.private.pem").
std::string keys_folder();
std::string read_key_file(const std::string& file_name);

// `xdelta3 -e <options> -s old new` on files named "old" and "new" in a scratch folder; false
// when the program refuses. Options such as "-S none", "-S none -A -n", "-S djw".
bool make_delta(const std::string& old_bytes, const std::string& new_bytes, const std::string& options,
                std::string& delta);
// `xdelta3 -d -s old delta`: the reference decoding, or nullopt when the program refuses.
std::optional<std::string> reference_patch(const std::string& old_bytes, const std::string& delta);

// The two known-answer capsules (a.txt = "hi"): the 53-byte first form and the 102-byte second
// form with key "k1" (version 1, bytes 00 to 0f), "header-sha" "hdr" and the file's "sha" "s1".
capsule_description known_answer_first_form();
capsule_description known_answer_second_form();
content_key known_answer_key();

}  // namespace testing_support::capsule_fixture

// AES-128-GCM decryption, the per-block IV derivation and the decrypting transform, against the
// capsule maker's independent encryption and the openssl program's PBKDF2.

#include "transport/capsule/aes_gcm_decryptor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "testing/capsule_fixture/capsule_fixture.h"
#include "transport/capsule/capsule_exceptions.h"
#include "transport/capsule/decrypt_transfo.h"
#include "transport/capsule/key_record_test_support.h"
#include "transport/capsule/stream_test_support.h"

namespace norv::pipeline {
namespace {

namespace fixture = testing_support::capsule_fixture;
using testing::block_source;
using testing::pull_all;

using testing::key_record;

// The buffer holds two digits and the terminating NUL. Each byte gives exactly two lower-case
// digits, so 0x0a becomes "0a" and 32 bytes become 64 characters.
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (auto b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

// `openssl kdf` prints the derived bytes as upper-case pairs joined by ':'.
std::string openssl_pbkdf2(const std::string& password, const std::string& salt) {
  // Both texts go into a shell command unquoted, so callers must pass plain words such as "hdr"
  // and "k1". The digest, the 1000 iterations and the 32 bytes repeat what derive_block_iv uses,
  // and a change there needs the same change here.
  const std::string command = "openssl kdf -keylen 32 -kdfopt digest:SHA512 -kdfopt pass:" + password +
                              " -kdfopt salt:" + salt + " -kdfopt iter:1000 PBKDF2";
  // A unique_ptr does not run its deleter on null, so a failed popen skips both the loop and
  // pclose and the function returns an empty text.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out, hex;
  char chunk[256];
  while (pipe && std::fgets(chunk, sizeof chunk, pipe.get())) out += chunk;
  // Keeps hex digits only, in lower case, so "AB:0C" and a line end become "ab0c", the form hex_of
  // produces.
  for (char c : out)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
  return hex;
}

TEST(BlockIv, MatchesTheOpensslProgramForBothKnownAnswerPasswords) {
  for (const char* password : {"hdr", "s1"}) {
    const std::string expected = openssl_pbkdf2(password, "k1");
    // Stops here when the program is absent or refuses the options; the comparisons below would
    // otherwise fail with a misleading difference.
    ASSERT_EQ(expected.size(), 64u) << "openssl kdf gave no output";
    EXPECT_EQ(hex_of(derive_block_iv(password, "k1")), expected) << password;
    // The fixture's own derivation is held to the same value, because the tests below encrypt with
    // it and would otherwise prove only that two implementations agree.
    const std::string maker = fixture::block_iv(password, "k1");
    EXPECT_EQ(hex_of({maker.begin(), maker.end()}), expected) << password;
  }
}

TEST(DecryptTransfo, DecryptsWhatTheMakerEncryptsAcrossBlocks) {
  const fixture::content_key key = fixture::known_answer_key();
  const std::string plain = "the content of one capsule block, read in three pieces";
  const std::string cipher = fixture::encrypt_block(key, "s1", plain);
  ASSERT_NE(cipher, plain);
  // The 54 bytes are cut at 7 and 27, both inside a 16-byte AES block. The text comes out right
  // only if the key stream position carries over from one upstream block to the next; restarting
  // it per block would garble everything after byte 7.
  auto upstream = std::make_shared<block_source>(
      std::deque<std::string>{cipher.substr(0, 7), cipher.substr(7, 20), cipher.substr(27)});
  decrypt_transfo transform(key_record(key), "s1", upstream);
  std::vector<std::size_t> sizes;
  EXPECT_EQ(pull_all(transform, &sizes), plain) << "one cipher stream over all blocks";
  EXPECT_EQ(sizes, (std::vector<std::size_t>{7, 20, cipher.size() - 27})) << "one block per upstream block";
}

TEST(DecryptTransfo, SameKeyAndPasswordGiveTheSameIvAnotherPasswordDoesNot) {
  const fixture::content_key key = fixture::known_answer_key();
  const std::string cipher = fixture::encrypt_block(key, "pw", "same plaintext");
  auto decrypt_with = [&](const std::string& password) {
    // Each call builds a new transform and a new upstream, so the cipher stream starts at its
    // first byte again. Reusing one transform would continue the stream and decrypt the same bytes
    // differently.
    decrypt_transfo transform(key_record(key), password,
                              std::make_shared<block_source>(std::deque<std::string>{cipher}));
    return pull_all(transform);
  };
  EXPECT_EQ(decrypt_with("pw"), "same plaintext");
  EXPECT_EQ(decrypt_with("pw"), decrypt_with("pw"));
  // Without an authentication tag a wrong password raises no error; it only gives a different IV
  // and so different bytes.
  EXPECT_NE(decrypt_with("other"), "same plaintext");
}

TEST(DecryptTransfo, EmptyUpstreamAndEmptyBlock) {
  const auto record = key_record(fixture::known_answer_key());
  // No block and an empty block are different results: the first makes next() return false at
  // once, the second returns true with an empty buffer and false only on the following call.
  decrypt_transfo nothing(record, "p", std::make_shared<block_source>(std::deque<std::string>{}));
  EXPECT_FALSE(nothing.next());
  decrypt_transfo empty(record, "p", std::make_shared<block_source>(std::deque<std::string>{""}));
  ASSERT_TRUE(empty.next());
  EXPECT_TRUE(empty.buffer().empty());
  EXPECT_FALSE(empty.next());
}

TEST(DecryptTransfo, RefusesKeysBeforeReadingAnything) {
  struct Case {
    const char* what;
    norv::protocol::updates::Key key;
    std::string message;
  };
  auto with = [](std::uint32_t version, const std::string& text) {
    norv::protocol::updates::Key key;
    key.set_name("k1");
    key.set_version(version);
    key.set_key(text);
    return key;
  };
  const std::string good = fixture::base64(fixture::known_answer_key().bytes);
  // The two version rows carry a good key, so only the version can cause the refusal. The 8-byte
  // and 32-byte keys are valid base64 and therefore get as far as the length check.
  const Case cases[] = {
      {"version 2", with(2, good), "Unsupported key version"},
      {"version 0", with(0, good), "Unsupported key version"},
      {"not base64", with(1, "A*=="), "Invalid characters in the first two positions."},
      {"8 bytes", with(1, fixture::base64("12345678")), "Unsupported key length"},
      {"32 bytes", with(1, fixture::base64(std::string(32, 'k'))), "Unsupported key length"},
  };
  for (const auto& c : cases) {
    auto upstream = std::make_shared<block_source>(std::deque<std::string>{"untouched"});
    try {
      decrypt_transfo transform(c.key, "p", upstream);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << c.what;
    } catch (const capsule_exception& error) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test: the message may go on after the expected text.
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << c.what << ": " << error.what();
    }
    // The constructor has thrown by now, and the upstream still has its single block to give, so
    // the constructor did not pull it.
    EXPECT_TRUE(upstream->next()) << c.what << ": nothing was read";
  }
}

TEST(AesGcmDecryptor, InitFromHexDecryptsAndPassesHexErrorsThrough) {
  const fixture::content_key key = fixture::known_answer_key();
  const std::string iv = fixture::block_iv("pw", key.name);
  const std::string cipher = fixture::encrypt_block(key, "pw", "details document");
  auto hex = [](const std::string& bytes) { return hex_of({bytes.begin(), bytes.end()}); };

  aes_gcm_decryptor decryptor;
  decryptor.init_from_hex(hex(key.bytes), hex(iv), "00");
  // The cut after 5 bytes lies inside the first AES block, so the second call has to resume in the
  // middle of a key stream block.
  std::string plain = decryptor.decrypt(cipher.substr(0, 5));
  plain += decryptor.decrypt(cipher.substr(5));
  EXPECT_EQ(plain, "details document") << "consecutive calls continue one stream";

  // One more digit makes 65, an odd count that cannot form whole bytes. The expected type is the
  // wide std::runtime_error because the hex decoder's error arrives unchanged.
  EXPECT_THROW(decryptor.init_from_hex(hex(key.bytes), hex(iv) + "0", ""), std::runtime_error);
  try {
    // Dropping two digits removes one byte from the 16-byte key, while the IV stays valid.
    decryptor.init_from_hex(hex(key.bytes).substr(2), hex(iv), "");
    FAIL() << "a 15-byte key is refused";
  } catch (const evp_exception& error) {
    EXPECT_STREQ(error.what(), "Failed to set KEY and IV.");
  }
  try {
    // The key is a good one here, so the empty IV alone causes the refusal, and the message names
    // the IV length rather than the key.
    decryptor.init({key.bytes.begin(), key.bytes.end()}, {});
    FAIL() << "an empty IV is refused";
  } catch (const evp_exception& error) {
    EXPECT_STREQ(error.what(), "Failed to set IV length.");
  }
}

}  // namespace
}  // namespace norv::pipeline

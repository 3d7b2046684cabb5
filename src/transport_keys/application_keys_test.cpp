/*
 * Parses the embedded keys with OpenSSL, so a damaged PEM text fails here.
 */
#include "transport_keys/application_keys.h"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

using norv::pipeline::depot_validators::get_application_key;

// Gives 0 for text that does not parse or is not RSA, so a bad key shows up as a size mismatch.
int rsa_bits(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  return key && EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA ? EVP_PKEY_bits(key.get()) : 0;
}

TEST(ApplicationKeys, KnownNamesGiveTheirRsaPublicKeys) {
  // 27 characters for the BEGIN line, 392 of base64 with 7 newlines, and 25 for the END line make
  // 451.
  EXPECT_EQ(get_application_key("corvidaplus").size(), 451u);
  EXPECT_EQ(rsa_bits(get_application_key("corvidaplus")), 2048);
  EXPECT_EQ(rsa_bits(get_application_key("updaterservice")), 2048);
  EXPECT_EQ(get_application_key("tavrick").size(), 800u);
  EXPECT_EQ(rsa_bits(get_application_key("tavrick")), 4096);
}

TEST(ApplicationKeys, NamesMatchExactly) {
  // Covers wrong case, no name, a trailing blank and a mere prefix.
  for (const char* name : {"Corvidaplus", "Tavrick", "", "corvidaplus ", "corvida"})
    EXPECT_EQ(get_application_key(name), "") << name;
}

}  // namespace

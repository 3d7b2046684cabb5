// The MAC and signature checks over capsule files made by the capsule maker and signed with the
// keys of testing/keys. The application key reaches check_signatures only through a pipeline
// configuration built here.

#include "transport/verification/depot_validators.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <mutex>

#include "testing/capsule_fixture/capsule_fixture.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "transport/verification/depot_verifier_rsa.h"

namespace norv::pipeline {
namespace {

namespace fixture = testing_support::capsule_fixture;
using norv::protocol::updates::Depot;

// Keeps every error event it gets.
class recording_handler : public ireporting_handler {
 public:
  // Dropped, so events() holds errors alone and the tests can compare the whole list.
  void report_info(const char*, const char*, ...) override {}
  void report_error(const char* category, const char* format, ...) override {
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf cuts the text at 511 characters plus the terminator; a longer expected message
    // would need a larger buffer.
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(category) + ": " + text);
  }
  std::vector<std::string> events() {
    // The list is copied under the lock, so a caller can compare it while further events arrive.
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// check_signatures reads only application_key from this object; the other values merely fill the
// constructor.
std::shared_ptr<const pipeline_configuration> configuration_with_key(const std::string& application_key) {
  return std::make_shared<const pipeline_configuration>(
      "/data", "corvidaplus4", "https://pipeline.example", "public", "", std::vector<std::string>{},
      "10.0.17763", application_key, application_key, canary_settings{},
      std::vector<std::string>{"https://a", "https://b"}, pipeline_flags{}, std::map<std::string, bool>{},
      std::weak_ptr<ireporting_handler>{}, nullptr);
}

std::string upper(std::string text) {
  // The cast to unsigned char comes first because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The free function is part of the type, so the pointer stores no deleter state. It must return
// void, which BIO_free_all does and BIO_free does not.
template <typename T, void (*Free)(T*)>
struct deleter {
  void operator()(T* p) const { Free(p); }
};
using bio_ptr = std::unique_ptr<BIO, deleter<BIO, BIO_free_all>>;
using key_ptr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY, EVP_PKEY_free>>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The data still belongs to the BIO and has no terminating zero, so it is copied by length
  // before the caller frees the BIO.
  return std::string(data, static_cast<std::size_t>(size));
}

key_ptr private_key(const std::string& pem) {
  // This BIO reads straight from the string without copying it, so pem must outlive it; the parsed
  // key does not depend on either.
  bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return key_ptr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// A self-signed certificate over the corvidaplus key: PEM, but not a public-key block.
std::string certificate_pem() {
  const key_ptr key = private_key(fixture::read_key_file("corvidaplus.private.pem"));
  std::unique_ptr<X509, deleter<X509, X509_free>> cert(X509_new());
  // The version field counts from zero, so 2 stands for X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("depot test"), -1, -1, 0);
  // Taking the issuer from the subject makes the certificate self-issued, so the subject must be
  // filled in first.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  bio_ptr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return bio_text(bio.get());
}

std::string ec_public_key_pem() {
  const key_ptr key(EVP_EC_gen("P-256"));
  bio_ptr bio(BIO_new(BIO_s_mem()));
  // Written as an ordinary public-key block, so the PEM form is right and only the algorithm
  // differs from RSA.
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  return bio_text(bio.get());
}

class DepotChecks : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    // File and MAC come from the same bytes, so the context passes check_mac as it stands.
    // Signatures are left out: each signature test sets its own.
    capsule_ = fixture::make_capsule(fixture::known_answer_second_form());
    context_.set_depot_name("depot-a");
    context_.set_downloaded_temp_file_path(root_.write_file("download/capsule", capsule_).string());
    context_.set_mac(fixture::sha256_hex(capsule_));
    context_.set_usage(Depot::NEXT);
    context_.set_key("secret-key-value");
    context_.set_iv("secret-iv-value");
  }

  // The what-text of the check (or "" when it passes).
  template <typename Check>
  std::string failure_of(Check check) {
    // Only std::runtime_error is turned into text; another exception type escapes and fails the
    // test instead of passing for an expected message.
    try {
      check();
      return "";
    } catch (const std::runtime_error& error) {
      return error.what();
    }
  }
  std::string mac_failure() {
    return failure_of([&] { depot_validators::check_mac(context_, handler_); });
  }
  std::string signature_failure(const std::string& key = fixture::read_key_file("corvidaplus.public.pem")) {
    return failure_of(
        [&] { depot_validators::check_signatures(configuration_with_key(key), context_, handler_); });
  }
  void set_signatures(const std::vector<std::string>& signatures) {
    // Cleared first, so a case replaces the signatures of the case before it; an empty list leaves
    // none.
    context_.mutable_signatures()->clear_signatures();
    for (const auto& s : signatures) context_.mutable_signatures()->add_signatures()->set_signature(s);
  }
  std::string good_signature() const {
    return fixture::sign_capsule_hex(capsule_, fixture::read_key_file("corvidaplus.private.pem"));
  }
  std::string other_key_signature() const {
    // Signs the same bytes as good_signature, so it decodes properly and can fail only in the
    // verification.
    return fixture::sign_capsule_hex(capsule_, fixture::read_key_file("updaterservice.private.pem"));
  }

  testing_support::LogCapture log_;
  std::shared_ptr<recording_handler> handler_ = std::make_shared<recording_handler>();
  std::string capsule_;
  Depot::DownloadContext context_;
};

TEST_F(DepotChecks, MacMatchesInEitherCase) {
  EXPECT_EQ(mac_failure(), "");
  context_.set_mac(upper(context_.mac()));
  EXPECT_EQ(mac_failure(), "");
  EXPECT_TRUE(handler_->events().empty());
}

TEST_F(DepotChecks, MacMismatchesReportAnEvent) {
  const std::string mismatch = "SHA of depot does not match its MAC - Depot: depot-a";
  std::string other = context_.mac();
  // Swapping one digit for a different valid one keeps the length and the decoding intact, so the
  // byte comparison itself must fail.
  other[10] = other[10] == '0' ? '1' : '0';
  // The other two fail on size: the empty MAC gives 0 bytes, and the appended "00" gives 33
  // against a digest of 32, although the first 32 match.
  for (const std::string& mac : {other, std::string(), context_.mac() + "00"}) {
    context_.set_mac(mac);
    EXPECT_EQ(mac_failure(), mismatch) << mac;
  }
  // Compared before the call without a handler, which could add nothing to this list.
  EXPECT_EQ(handler_->events(), std::vector<std::string>(3, "depot_validators: " + mismatch));
  EXPECT_EQ(failure_of([&] { depot_validators::check_mac(context_, nullptr); }), mismatch)
      << "no handler, same failure";
}

TEST_F(DepotChecks, MalformedMacThrowsTheDecodersErrorWithoutEvent) {
  // Dropping one of the 64 digits leaves 63, an odd number.
  context_.set_mac(context_.mac().substr(1));
  EXPECT_EQ(mac_failure(), "hex_string has an odd number of digits!");
  // The stored MAC now has 63 digits; cutting one more and adding "zz" gives 64, so the length is
  // even and the decoder gets as far as the bad digit.
  context_.set_mac("zz" + context_.mac().substr(1));
  EXPECT_EQ(mac_failure(), "Not a hexadecimal digit!");
  EXPECT_TRUE(handler_->events().empty());
}

TEST_F(DepotChecks, UnreadableFileMatchesNoMacNotEvenAnEmptyOne) {
  context_.set_downloaded_temp_file_path((root_ / "download" / "missing").string());
  // Digest and MAC are now both empty and equal in size, so only the test for an empty digest
  // makes this fail.
  context_.set_mac("");
  EXPECT_EQ(mac_failure(), "SHA of depot does not match its MAC - Depot: depot-a");
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "depot_verifier_rsa::calc_digest: File '"));

  context_.set_downloaded_temp_file_path(root_.write_file("download/empty", "").string());
  // The counterpart: a readable file of zero bytes has a full 32-byte digest, so it passes with
  // the matching MAC.
  context_.set_mac(fixture::sha256_hex(""));
  EXPECT_EQ(mac_failure(), "") << "a zero-length file has a digest";
}

TEST_F(DepotChecks, TraceOfTheMacCheckRedactsKeyAndIv) {
  ASSERT_EQ(mac_failure(), "");
  const auto lines = log_.matching("Depot(");
  // One check writes one such line, so the searches below see the whole dump.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::trace);
  EXPECT_NE(lines[0].text.find("<redacted>"), std::string::npos);
  EXPECT_EQ(lines[0].text.find("secret-key-value"), std::string::npos);
  EXPECT_EQ(lines[0].text.find("secret-iv-value"), std::string::npos);
  // The MAC stays readable in the trace; only key and IV are hidden.
  EXPECT_NE(lines[0].text.find(context_.mac()), std::string::npos);
}

TEST_F(DepotChecks, SignatureOrder) {
  const struct {
    const char* what;
    std::vector<std::string> signatures;
    std::string failure;
  } cases[] = {
      {"good", {good_signature()}, ""},
      {"upper-case good", {upper(good_signature())}, ""},
      {"bad then good", {other_key_signature(), good_signature()}, ""},
      {"good then malformed: the second is never decoded", {good_signature(), "not hex"}, ""},
      {"malformed then good", {"xyz0", good_signature()}, "Not a hexadecimal digit!"},
      {"odd digits then good", {"abc", good_signature()}, "hex_string has an odd number of digits!"},
      {"only other keys",
       {other_key_signature(), other_key_signature()},
       "Depot file does not match any of its signatures"},
      {"an empty signature", {""}, "Depot file does not match any of its signatures"},
      {"none", {}, "No signatures found for depot"},
  };
  // All nine cases share one handler, so its events add up: four pass, two stop in the decoder and
  // three go through fail, which gives the three events expected below in table order.
  for (const auto& c : cases) {
    set_signatures(c.signatures);
    EXPECT_EQ(signature_failure(), c.failure) << c.what;
  }
  EXPECT_EQ(handler_->events(),
            (std::vector<std::string>{"depot_validators: Depot file does not match any of its signatures",
                                      "depot_validators: Depot file does not match any of its signatures",
                                      "depot_validators: No signatures found for depot"}))
      << "decoder errors send no event";
}

TEST_F(DepotChecks, OnlyAnRsaPublicKeyOfTheCurrentOrNextDepositoryVerifies) {
  // One valid signature stays in place throughout, so usage and key alone decide the results.
  set_signatures({good_signature()});
  // The configuration holds the right key here, but this usage keeps check_signatures from reading
  // it.
  context_.set_usage(Depot::INVALID_USAGE);
  EXPECT_EQ(signature_failure(), "Invalid application key");
  context_.set_usage(Depot::CURRENT);
  EXPECT_EQ(signature_failure(), "");

  // The empty key is stopped before the verifier sees it; the others are refused by
  // set_public_key. Both give the same message.
  const struct {
    const char* what;
    std::string key;
  } keys[] = {
      {"empty", ""},
      {"certificate", certificate_pem()},
      {"private key", fixture::read_key_file("corvidaplus.private.pem")},
      {"EC public key", ec_public_key_pem()},
      {"garbage", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
  };
  for (const auto& k : keys) EXPECT_EQ(signature_failure(k.key), "Invalid application key") << k.what;
  // An RSA public key passes set_public_key, so the failure moves on to the signature comparison.
  EXPECT_EQ(signature_failure(fixture::read_key_file("tavrick.public.pem")),
            "Depot file does not match any of its signatures")
      << "a valid key of another application";
}

TEST_F(DepotChecks, UnreadableCapsuleFailsEvenASignatureOverNothing) {
  // A signature whose signed message is empty: what an unreadable file's empty digest would meet.
  const std::string empty_message_signature = [] {
    // Signed with the private half of the key the check uses, so neither a wrong key nor a
    // malformed signature can explain the failure.
    const key_ptr key = private_key(fixture::read_key_file("corvidaplus.private.pem"));
    std::unique_ptr<EVP_MD_CTX, deleter<EVP_MD_CTX, EVP_MD_CTX_free>> context(EVP_MD_CTX_new());
    unsigned char signature[512];
    // On entry the size is the buffer's capacity, on return the signature's length, which bounds
    // the loop below. 512 bytes hold a signature of an RSA key of up to 4096 bits.
    std::size_t size = sizeof signature;
    EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get());
    EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const unsigned char*>(""), 0);
    std::string hex;
    // Two digits and the terminator; the bytes are unsigned, so "%02x" never needs more.
    char digits[3];
    for (std::size_t i = 0; i < size; ++i) {
      std::snprintf(digits, sizeof digits, "%02x", signature[i]);
      hex += digits;
    }
    return hex;
  }();
  // The capsule's good signature is tried as well: with the file gone, neither may verify.
  set_signatures({good_signature(), empty_message_signature});
  context_.set_downloaded_temp_file_path((root_ / "download" / "gone").string());
  EXPECT_EQ(signature_failure(), "Depot file does not match any of its signatures");
}

TEST(DepotVerifierRsa, KeyIsKeptWhenANewOneIsRefused) {
  depot_verifier_rsa verifier;
  EXPECT_FALSE(verifier.verify_depot("/nonexistent", "sig")) << "no key yet";
  ASSERT_TRUE(verifier.set_public_key(fixture::read_key_file("corvidaplus.public.pem")));
  // The refusal must leave the first key in force, which the successful verify_depot below proves.
  EXPECT_FALSE(verifier.set_public_key("not a key"));
  const std::string capsule = "capsule";
  testing_support::TempSystemRoot root;
  const auto file = root.write_file("c", capsule);
  const std::string signature_hex =
      fixture::sign_capsule_hex(capsule, fixture::read_key_file("corvidaplus.private.pem"));
  std::string signature;
  // verify_depot takes raw bytes, so each pair of digits becomes one: "ff" is read as 255 and
  // stored as a single char.
  for (std::size_t i = 0; i < signature_hex.size(); i += 2)
    signature.push_back(static_cast<char>(std::stoi(signature_hex.substr(i, 2), nullptr, 16)));
  EXPECT_TRUE(verifier.verify_depot(file.string(), signature));
  EXPECT_EQ(verifier.calc_digest(file.string()).size(), 32u);
}

}  // namespace
}  // namespace norv::pipeline

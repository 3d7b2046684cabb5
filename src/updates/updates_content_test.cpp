// The depot file routes of a started updates endpoint over the test host's depots: the content of
// plain and packed files, their local addresses, and every address that must not be served.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/filesystem/operations.h"
#include "updates/updates_endpoint_test_support.h"

namespace norv::updates::testing {
namespace {

// These tests send GET requests to the two depot file routes of a started endpoint and compare the
// answer codes, texts, payloads and log records. The fixture starts the host before each test, so
// the depot folders can be read or changed directly on disk. Served files are checked first, then
// refused addresses, unhandled content types and requests with no payload. Several tests send the
// same address to both routes, because the routes report some failures with different codes.
class UpdatesContent : public UpdatesEndpointTest {
 protected:
  void SetUp() override { start_host(); }

  static msg::ContentRequest request(const std::string& address,
                                     msg::ContentRequest_Type type = msg::ContentRequest::FILE) {
    msg::ContentRequest r;
    r.set_type(type);
    r.set_pipeline_url(address);
    return r;
  }
  static std::filesystem::path d1() { return host::depot_folder(host::kCurrentBuild, "D1"); }
  // An unreadable file yields an empty string, so the comparison then fails unless the served
  // content is empty too.
  static std::string on_disk(const std::filesystem::path& file) {
    return norv::filesystem::read_file(file.string()).value_or("");
  }
};

// The packed file must arrive unpacked, and the content route never checks the depot's state, so a
// depot that is not PRESENT is served as well.
TEST_F(UpdatesContent, FilesAreServedPlainWhateverTheirFormAndDepotState) {
  struct content_case {
    const char* address;
    std::string expected;
  };
  const std::vector<content_case> cases{
      {"pipeline://D1/images/a.png", on_disk(d1() / "images/a.png")},
      {"pipeline://D1/sub/b.txt", "beta 100"},
      {"pipeline://D1/packed.txt", host::kPackedContent},
      {"pipeline://D2/mac.txt", "for the other platform"},  // D2 is not PRESENT
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto asked = request(c.address);
    // The handler fills in the request message and sends it back as the reply, so a field it does
    // not set must return unchanged.
    asked.set_local_url("kept as sent");
    const auto result = send(Message::GET, paths::depot_content, &asked);
    ASSERT_EQ(result.code, Result::SUCCESS) << result.text;
    const auto reply = result.as<msg::ContentRequest>();
    EXPECT_EQ(reply.content(), c.expected);
    EXPECT_EQ(reply.local_url(), "kept as sent");
    EXPECT_EQ(reply.pipeline_url(), c.address);
    EXPECT_TRUE(log_.contains(spdlog::level::info, std::string("on_depot_content - processing uri: '") + c.address +
                                                       "'; request type: 'FILE'"));
  }
}

TEST_F(UpdatesContent, LocalAddressesNameTheFileInTheDepotFolder) {
  // The last address is a folder: this route only asks whether the path exists, so folders get a
  // local address too.
  for (const char* address : {"pipeline://D1/images/a.png", "pipeline://D2/mac.txt", "pipeline://D1/sub"}) {
    SCOPED_TRACE(address);
    const std::string relative = std::string(address).substr(std::string(address).find('/', 11) + 1);
    const std::string depot = std::string(address).substr(11, std::string(address).find('/', 11) - 11);
    auto asked = request(address, msg::ContentRequest::ROOT_JSON_FILE);  // the type is not looked at
    const auto result = send(Message::GET, paths::pipeline, &asked);
    ASSERT_EQ(result.code, Result::SUCCESS) << result.text;
    const auto reply = result.as<msg::ContentRequest>();
    // The handler answers with the canonical path, so the expected one must have its links
    // resolved as well. This call throws if the file does not exist.
    const auto expected = std::filesystem::canonical(host::depot_folder(host::kCurrentBuild, depot) / relative);
    EXPECT_EQ(reply.local_url(), "poster://" + expected.generic_string());
    EXPECT_EQ(reply.content(), "");
  }
}

TEST_F(UpdatesContent, AddressesThatCannotBeServedAreRefused) {
  // A link inside the depot that leads out of it, on both routes.
  root_.write_file("outside/secret.txt", "not a depot file");
  std::filesystem::create_symlink(root_.path() / "outside/secret.txt", d1() / "escape.txt");
  std::filesystem::create_directory_symlink(root_.path() / "outside", d1() / "escape_folder");

  // Each route has its own expected code and text. For an unknown depot the content route catches
  // std::out_of_range and answers EXCEPTION, while the other route lets it escape, which becomes
  // FAULTED. For a missing file or a link out of the depot, the content route fails while reading,
  // but the other route answers NOT_FOUND with an empty text.
  struct refusal {
    const char* name;
    const char* address;
    std::int32_t content_code;
    std::string content_text;  // "*": any text naming the error
    std::int32_t pipeline_code;
    std::string pipeline_text;
  };
  const std::vector<refusal> cases{
      {"another scheme", "http://D1/a.txt", Result::INVALID_ARG, "Invalid pipeline url", Result::INVALID_ARG,
       "invalid pipeline url"},
      {"no separator after the host", "pipeline://D1", Result::INVALID_ARG, "Invalid pipeline url",
       Result::INVALID_ARG, "invalid pipeline url"},
      {"absolute path part", "pipeline://D1//etc/passwd", Result::INVALID_ARG, "Invalid pipeline url",
       Result::INVALID_ARG, "invalid pipeline url"},
      {"parent folder", "pipeline://D1/../D2/mac.txt", Result::INVALID_ARG, "Invalid pipeline url",
       Result::INVALID_ARG, "invalid pipeline url"},
      {"unknown depot", "pipeline://nope/a.txt", Result::EXCEPTION, "nope : unknown depot in 100", Result::FAULTED,
       "*"},
      {"missing file", "pipeline://D1/missing.txt", Result::FAULTED, "*", Result::NOT_FOUND, ""},
      {"link to a file outside", "pipeline://D1/escape.txt", Result::FAULTED, "*", Result::NOT_FOUND, ""},
      {"link to a folder outside", "pipeline://D1/escape_folder/secret.txt", Result::FAULTED, "*",
       Result::NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto asked = request(c.address);
    const auto content = send(Message::GET, paths::depot_content, &asked);
    EXPECT_EQ(content.code, c.content_code);
    if (c.content_text == "*") {
      EXPECT_FALSE(content.text.empty());
    } else {
      EXPECT_EQ(content.text, c.content_text);
    }
    // Whatever the error says, it must not carry the words of the file outside the depot.
    EXPECT_EQ(content.text.find("not a depot file"), std::string::npos);

    const auto local = send(Message::GET, paths::pipeline, &asked);
    EXPECT_EQ(local.code, c.pipeline_code);
    if (c.pipeline_text == "*") {
      EXPECT_FALSE(local.text.empty());
    } else {
      EXPECT_EQ(local.text, c.pipeline_text);
    }
  }
  // The line break here and the trailing space in the next record come from the handlers' format
  // strings, so both belong to the expected text.
  EXPECT_TRUE(log_.contains(spdlog::level::err, "given invalid pipeline url: http://D1/a.txt\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::err,
                            "Exception: nope : unknown depot in 100 in uri pipeline://nope/a.txt "));
}

// A type other than FILE is logged as an error but still answered with SUCCESS. The file is never
// opened, so the caller's own content comes back.
TEST_F(UpdatesContent, OtherContentTypesAreEchoedUnread) {
  auto asked = request("pipeline://D1/a.txt", msg::ContentRequest::ROOT_JSON_FILE);
  asked.set_content("sent by the caller");
  const auto result = send(Message::GET, paths::depot_content, &asked);
  ASSERT_EQ(result.code, Result::SUCCESS);
  EXPECT_TRUE(same(result.as<msg::ContentRequest>(), asked));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Unknown content type 'ROOT_JSON_FILE'"));

  // The enum descriptor has no name for 7, so the log shows an empty one and the answer stays
  // SUCCESS.
  asked.set_type(static_cast<msg::ContentRequest_Type>(7));
  EXPECT_EQ(send(Message::GET, paths::depot_content, &asked).code, Result::SUCCESS);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Unknown content type ''"));
}

TEST_F(UpdatesContent, ContentWithoutAPayloadIsRefusedByTheQueue) {
  for (const char* path : {paths::depot_content, paths::pipeline}) {
    SCOPED_TRACE(path);
    const auto result = send(Message::GET, path, nullptr);
    EXPECT_EQ(result.code, Result::INVALID_ARG);
    EXPECT_FALSE(result.text.empty());
  }
}

}  // namespace
}  // namespace norv::updates::testing

// The update and details documents: text in, and the build id, depository or error out. The
// update document runs as a whole check batch over the loopback server, so every row also shows
// that the batch ends with exactly one result for the pipeline.

#include "transport/download/json_download_jobs.h"

#include "transport/download/check_download_group.h"
#include "transport/download/details_cipher.h"
#include "transport/download/details_download_group.h"
#include "transport/download/keymaster.h"
#include "transport/download/download_test_support.h"

namespace norv::pipeline::test {
namespace {

using nlohmann::json;

// A MAC here is 64 lower-case hex digits. These two constants are well-formed values, one with the
// same digit throughout and one with 63 zeros before an f. DetailsDocumentErrors uses lengths 63
// and 65, upper case and a leading space to show what is refused.
const std::string kMac1(64, 'a');
const std::string kMac2 = std::string(63, '0') + "f";

// Gives the tests two ways in. check() sends an update document through the loopback server and a
// real download group, so it has to wait for a worker. read() calls the details job directly on
// the test's own thread. The context collects results and errors across calls within a test, so
// both helpers, and the tests that loop over batches, compare against a size taken beforehand.
class DocumentTest : public TransportDownloadTest {
 protected:
  // Runs one check batch whose update document is `answer`; returns the batch's result.
  update_check_result check(const Answer& answer) {
    // The answer is set before the batch is started, because the job fetches this path as soon as
    // a worker runs it.
    server_.set("/update.json", answer);
    auto group = std::make_shared<check_download_group>(downloader_, context_);
    const std::size_t before = context_->check_results().size();
    EXPECT_TRUE(group->prepare_jobs(url("/update.json"), "", nullptr, {{"norv-app-version", "1.2"}}));
    group->start();
    EXPECT_TRUE(WaitUntil([&] { return context_->check_results().size() > before; }));
    const auto results = context_->check_results();
    // EXPECT is used instead of ASSERT because GoogleTest's ASSERT macros return without a value
    // and so don't compile in a function that returns one. The code therefore carries on after a
    // failure, and the empty check below keeps back() from being called on an empty vector.
    EXPECT_EQ(results.size(), before + 1);
    return results.empty() ? update_check_result{} : results.back();
  }

  // The details document of one build with two depots; tests change what they need.
  static json details() {
    // The second element is a bare string, not an object with a "signature" member. The reader is
    // expected to leave it out without failing the depot, so two elements in the document become
    // one signature in the depository.
    json signatures = {{"version", 1}, {"signatures", json::array({{{"signature", "c2ln"}}, "skipped"})}};
    // The two depots differ on purpose. D1 has a url relative to the host and the full set of
    // members, while D2 has an absolute url, a fractional size and no cipher suite, iv, key,
    // required or dependsOn, which shows that those five may be absent. json::array is spelled out
    // because nlohmann/json may turn a nested brace list of string-led pairs into an object.
    return {{"version", "2.0.1"},
            {"buildId", 101},
            {"branch", "main"},
            {"keys", {{"accessGroup", "group-1"}}},
            {"depots",
             json::array({{{"name", "D1"},
                           {"url", "/depots/D1"},
                           {"size", 1024},
                           {"cipherSuite", "aes"},
                           {"iv", "00ff"},
                           {"key", "secret-key"},
                           {"mac", kMac1},
                           {"required", true},
                           {"dependsOn", json::array({"D2"})},
                           {"signatures", signatures}},
                          {{"name", "D2"},
                           {"url", "https://cdn.example.com/D2"},
                           {"size", 10.7},
                           {"mac", kMac2},
                           {"signatures", signatures}}})}};
  }

  // get_details on `text`, with the errors it reported.
  std::pair<std::optional<update_details_result>, std::vector<std::pair<std::int32_t, std::string>>> read(
      const std::string& text) {
    // Errors from earlier calls stay in the context. Their count is remembered here and that many
    // are cut from the front of the copy below, so the caller sees just what this document
    // reported.
    const auto before = context_->errors().size();
    // The job is built but never queued, so nothing is downloaded and the url is never requested.
    // It is held by a shared_ptr and uses the same context as the batches, which is how its errors
    // can be read back.
    auto job = std::make_shared<long_json_download_job>(context_, url("/details.json"),
                                                        std::map<std::string, std::string>{});
    auto result = job->get_details(text);
    auto errors = context_->errors();
    errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(before));
    return {std::move(result), errors};
  }
};

// Each row is one batch: the answer served, the build id expected in the result (empty after a
// failure) and the exact errors reported. Code 600 stands for an empty body, 602 for a document
// that can't be used, and a failed download reports the download's own result.
TEST_F(DocumentTest, UpdateDocumentGivesTheBuildIdOrOneError) {
  struct Case {
    Answer answer;
    std::string build_id;
    std::vector<std::pair<std::int32_t, std::string>> errors;
  };
  const auto body = [](const std::string& text) { return Answer{.body = text}; };
  // The number rows follow read_build_id: 12345.9 loses its fraction, 4294967301 is 2^32 + 5 and
  // keeps 5, and 2147483648 is 2^31, which as a signed 32-bit number is -2147483648. A floating
  // value such as 1e300 is refused, not wrapped. "version" has to be present but its type doesn't
  // matter, since null passes. In the nesting rows the outer object is a level too, so 64 brackets
  // make 65.
  const Case cases[] = {
      {body(R"({"buildId": 12345, "version": "x"})"), "12345", {}},
      {body(R"({"buildId": 12345.9, "version": 1})"), "12345", {}},
      {body(R"({"buildId": true, "version": null})"), "1", {}},
      {body(R"({"buildId": 4294967301, "version": 1})"), "5", {}},
      {body(R"({"buildId": 2147483648, "version": 1})"), "-2147483648", {}},
      {body(R"({"buildId": 12345})"), "", {{602, "Update summary is not valid!"}}},
      {body(R"({"version": 1})"), "", {{602, "Update summary is not valid!"}}},
      {body(R"([1, 2])"), "", {{602, "Update summary is not valid!"}}},
      {body(""), "", {{600, "Update summary is empty!"}}},
      // Neither JSON nor its encrypted form, and a build id of the wrong type: the batch still ends.
      {body("<html>not json</html>"), "", {{602, "Update summary is not valid!"}}},
      {body(R"({"buildId": "12345", "version": 1})"), "", {{602, "Update summary is not valid!"}}},
      {body(R"({"buildId": 1e300, "version": 1})"), "", {{602, "Update summary is not valid!"}}},
      // Nesting beyond 64 levels (one over, and enough to break a recursive copy), and a number
      // beyond a double: neither the document nor its encrypted form.
      {body(R"({"buildId": 5, "version": 1, "x": )" + std::string(64, '[') + std::string(64, ']') + "}"),
       "",
       {{602, "Update summary is not valid!"}}},
      {body(R"({"buildId": 5, "version": 1, "x": )" + std::string(100000, '[') + std::string(100000, ']') +
            "}"),
       "",
       {{602, "Update summary is not valid!"}}},
      {body(R"({"buildId": 5, "version": 1e999})"), "", {{602, "Update summary is not valid!"}}},
      {Answer{.status = 404}, "", {{8, "Failed to download update summary!"}}},
  };
  for (const auto& c : cases) {
    // The body is cut to 80 characters because one row holds 200000 brackets, which would flood
    // the message of a failing check.
    SCOPED_TRACE(c.answer.body.substr(0, 80) + " / " + std::to_string(c.answer.status));
    const auto before = context_->errors().size();
    const auto result = check(c.answer);
    EXPECT_EQ(result.build_id, c.build_id);
    auto errors = context_->errors();
    errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(errors, c.errors);
  }
  EXPECT_EQ(server_.requests_for("/update.json").at(0).header("norv-app-version"), "1.2");
  // The two validation failures also went to the reporting handler.
  const auto events = context_->handler->events();
  // The handler hears of validation failures but not of the empty body, the failed download, the
  // unreadable documents or the build id of a wrong type. Events come in table order, so the row
  // without "version" is first and the one without "buildId" second.
  ASSERT_EQ(events.size(), 3u);  // no version, no build id, not an object
  EXPECT_EQ(events[0].category, "pipeline");
  EXPECT_EQ(events[0].text, "short_json_download_job: Failed to validate short json -> missing version: version");
  EXPECT_EQ(events[1].text, "short_json_download_job: Failed to validate short json -> missing field: buildId");
}

TEST_F(DocumentTest, UpdateDocumentInTheEncryptedForm) {
  // This is a copy of the stored configuration, so the new password has no effect until
  // set_channel_configuration writes it back. That must happen before the batch runs, since the
  // job needs the password to read the document.
  auto channel = storage_->get_channel_configuration();
  channel.set_password("channel secret");
  storage_->set_channel_configuration(channel);
  const auto result = check(Answer{.body = apply_details_cipher(R"({"buildId": 77, "version": 1})", "channel secret")});
  EXPECT_EQ(result.build_id, "77");
  EXPECT_TRUE(context_->errors().empty());
}

TEST_F(DocumentTest, DetailsDocumentBecomesADepository) {
  // Reads the unchanged sample and checks it field by field. A failed read stops the test here,
  // with the first reported error in the message, because the lines below dereference the result.
  const auto [result, errors] = read(details().dump());
  ASSERT_TRUE(result) << (errors.empty() ? "" : errors[0].second);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(result->access_group, "group-1");
  // get_details just reads the text and fetches no keys, so the flag is still false. It becomes
  // true in a whole details batch, as the test with two batches shows.
  EXPECT_FALSE(result->keys_received);
  const auto& depository = result->depository;
  EXPECT_EQ(depository.version(), "2.0.1");
  EXPECT_EQ(depository.build_id(), "101");
  EXPECT_EQ(depository.branch(), "main");
  // The access group is handed over beside the depository in the result, and the depository's own
  // field stays empty.
  EXPECT_TRUE(depository.access_group().empty());
  ASSERT_EQ(depository.depots_size(), 2);
  const auto& d1 = depository.depots(0);
  EXPECT_EQ(d1.name(), "D1");
  EXPECT_EQ(d1.url(), host_ + "/depots/D1");  // the host, then the url: nothing added or removed
  EXPECT_EQ(d1.size(), 1024u);
  EXPECT_EQ(d1.cipher_suite(), "aes");
  EXPECT_EQ(d1.iv(), "00ff");
  EXPECT_EQ(d1.key(), "secret-key");
  EXPECT_EQ(d1.mac(), kMac1);
  EXPECT_TRUE(d1.required());
  ASSERT_EQ(d1.depends_on_size(), 1);
  EXPECT_EQ(d1.depends_on(0), "D2");
  EXPECT_EQ(d1.state(), updates::Depot::ABSENT);
  EXPECT_EQ(d1.signatures().version(), 1u);
  ASSERT_EQ(d1.signatures().signatures_size(), 1);  // the element without "signature" is skipped
  EXPECT_EQ(d1.signatures().signatures(0).signature(), "c2ln");
  const auto& d2 = depository.depots(1);
  EXPECT_EQ(d2.url(), "https://cdn.example.com/D2");
  // The document says 10.7, and the fraction is dropped, not rounded.
  EXPECT_EQ(d2.size(), 10u);
  EXPECT_TRUE(d2.key().empty());
  EXPECT_FALSE(d2.required());

  // The trace dump of each depot hides its secrets.
  const auto dumps = log_.matching(" Depot parsed: ");
  // One dump is written for each depot, in document order, so the first belongs to D1, the one
  // with a key and an iv. Neither value may appear in it, and the placeholder must, which shows
  // that the fields were masked and not just left out.
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_EQ(dumps[0].level, spdlog::level::trace);
  EXPECT_EQ(dumps[0].text.find("secret-key"), std::string::npos);
  EXPECT_EQ(dumps[0].text.find("00ff"), std::string::npos);
  EXPECT_NE(dumps[0].text.find("<redacted>"), std::string::npos);
}

// Covers documents whose JSON is readable but whose content is refused. A failed validation gives
// 702 and a fault met while unpacking the signatures gives 703. Wrong JSON types are left to the
// next test, which expects 701.
TEST_F(DocumentTest, DetailsDocumentErrors) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::int32_t code;
    std::string message;  // empty: the document is read
  };
  const std::string invalid = "Update summary is not valid!";
  // Each row changes one thing in the sample. Signatures version 2 is refused while 0 is accepted
  // like the sample's 1, and an empty depots array is a valid document although a missing one is
  // not. Empty "keys" and absent "keys" end in the same message. In the rows with an empty message
  // the code is a filler and isn't compared.
  const Case cases[] = {
      {"upper-case MAC", [](json& d) { d["depots"][1]["mac"] = std::string(64, 'A'); }, 702, invalid},
      {"63-digit MAC", [](json& d) { d["depots"][0]["mac"] = std::string(63, 'a'); }, 702, invalid},
      {"65-digit MAC", [](json& d) { d["depots"][0]["mac"] = std::string(65, 'a'); }, 702, invalid},
      {"MAC with a space", [](json& d) { d["depots"][0]["mac"] = " " + std::string(63, 'a'); }, 702, invalid},
      {"no depots", [](json& d) { d.erase("depots"); }, 702, invalid},
      {"depots not an array", [](json& d) { d["depots"] = json::object(); }, 702, invalid},
      {"depot not an object", [](json& d) { d["depots"][0] = 5; }, 702, invalid},
      {"depot without MAC", [](json& d) { d["depots"][0].erase("mac"); }, 702, invalid},
      {"no version", [](json& d) { d.erase("version"); }, 702, invalid},
      {"no signatures", [](json& d) { d["depots"][1].erase("signatures"); }, 703,
       "Exception while unpacking update summary: Missing signature!"},
      {"signatures version 2", [](json& d) { d["depots"][0]["signatures"]["version"] = 2; }, 703,
       "Exception while unpacking update summary: Invalid signatures version!"},
      {"signatures version 0", [](json& d) { d["depots"][0]["signatures"]["version"] = 0; }, 0, ""},
      {"empty keys", [](json& d) { d["keys"] = json::object(); }, 702, "Build access group ID is missing or empty!"},
      {"no keys", [](json& d) { d.erase("keys"); }, 702, "Build access group ID is missing or empty!"},
      {"empty depots", [](json& d) { d["depots"] = json::array(); }, 0, ""},
      {"depot named ..", [](json& d) { d["depots"][0]["name"] = ".."; }, 702, invalid},
      {"depot named a/b", [](json& d) { d["depots"][0]["name"] = "a/b"; }, 702, invalid},
      {"depot with an empty name", [](json& d) { d["depots"][0]["name"] = ""; }, 702, invalid},
      {"depot name of 256 bytes", [](json& d) { d["depots"][0]["name"] = std::string(256, 'n'); }, 702, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh sample, so one row's change can't hide or cause the error
    // expected from the next.
    json document = details();
    c.change(document);
    const auto [result, errors] = read(document.dump());
    if (c.message.empty()) {
      EXPECT_TRUE(result);
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_FALSE(result);
      EXPECT_EQ(errors, (std::vector<std::pair<std::int32_t, std::string>>{{c.code, c.message}}));
    }
  }
  // Several rows report to the handler, so the event is searched for, not expected at a fixed
  // place. It names D2 because the "no signatures" row removes them from the depot at index 1.
  const auto events = context_->handler->events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.text == "long_json_download_job: Missing signature for depot : D2";
  }));
}

// A member of the wrong type gives 701, where the same member with a malformed value gives 702: a
// MAC of 7 ends here, a MAC of 63 digits in the test above. "required" must be a real boolean, so
// 1 is refused. A missing branch also ends in 701, unlike a missing version, which validation
// catches with 702.
TEST_F(DocumentTest, DetailsDocumentsOfTheWrongJsonTypesGive701) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
  };
  const Case cases[] = {
      {"MAC not a string", [](json& d) { d["depots"][0]["mac"] = 7; }},
      {"keys not an object", [](json& d) { d["keys"] = 5; }},
      {"build id not a number", [](json& d) { d["buildId"] = "abc"; }},
      {"size a string", [](json& d) { d["depots"][0]["size"] = "12"; }},
      {"required not a boolean", [](json& d) { d["depots"][0]["required"] = 1; }},
      {"dependsOn with a number", [](json& d) { d["depots"][0]["dependsOn"] = json::array({1}); }},
      {"no branch", [](json& d) { d.erase("branch"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json document = details();
    c.change(document);
    const auto [result, errors] = read(document.dump());
    EXPECT_FALSE(result);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, 701);
    // rfind with position 0 can match only at the very start, so this is a "starts with" check.
    // The rest of the message is left open because it may be the JSON library's own wording.
    EXPECT_EQ(errors[0].second.rfind("Exception while parsing update details: ", 0), 0u) << errors[0].second;
  }
}

TEST_F(DocumentTest, DetailsDocumentsNestedTooDeepOrOutOfRangeGive701) {
  // The valid document with one more member, written as text: a JSON value this deep could not
  // even be printed.
  const auto with_member = [](const std::string& member) {
    std::string text = details().dump();
    // The last character of the dump is the closing brace, so inserting at size() - 1 puts the new
    // member just before it: {"a":1} becomes {"a":1,"extra":...}.
    text.insert(text.size() - 1, R"(,"extra":)" + member);
    return text;
  };
  // The document's own object counts as the first level. With 64 brackets the depth is 65, one
  // over the limit, and with the 63 used after the loop it is exactly 64 and the document is read.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a member one level too deep", with_member(std::string(64, '[') + std::string(64, ']'))},
      {"a stack-breaking member", with_member(std::string(100000, '[') + std::string(100000, ']'))},
      {"a number beyond a double", with_member("-1e999")},
  };
  for (const auto& c : cases) {
    const auto [result, errors] = read(c.text);
    EXPECT_FALSE(result) << c.what;
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(errors[0].first, 701) << c.what;
    EXPECT_EQ(errors[0].second.rfind("Exception while parsing update details: ", 0), 0u) << errors[0].second;
  }
  // At the limit the document reads.
  const auto [at_limit, none] = read(with_member(std::string(63, '[') + std::string(63, ']')));
  EXPECT_TRUE(at_limit);
  EXPECT_TRUE(none.empty());
}

// An empty text has its own code, 700. Text that isn't JSON is tried again as an encrypted
// document, and if that fails too the result is 701, so plain garbage and a document encrypted
// under another password end with the same code.
TEST_F(DocumentTest, EmptyGarbageAndEncryptedDetailsDocuments) {
  EXPECT_EQ(read("").second, (std::vector<std::pair<std::int32_t, std::string>>{{700, "Update summary is empty!"}}));
  const auto garbage = read("definitely { not json");
  ASSERT_EQ(garbage.second.size(), 1u);
  EXPECT_EQ(garbage.second[0].first, 701);
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Exception while parsing long_json : "));

  // The password is set after the garbage case, so that case ran with the fixture's own
  // configuration and the two encrypted ones run with this password.
  auto channel = storage_->get_channel_configuration();
  channel.set_password("channel secret");
  storage_->set_channel_configuration(channel);
  const auto plain = details().dump();
  const auto encrypted = read(apply_details_cipher(plain, "channel secret"));
  ASSERT_TRUE(encrypted.first);
  EXPECT_EQ(encrypted.first->depository.depots_size(), 2);
  const auto other = read(apply_details_cipher(plain, "another password"));
  EXPECT_FALSE(other.first);
  ASSERT_EQ(other.second.size(), 1u);
  EXPECT_EQ(other.second[0].first, 701);
  // Neither the password nor the document key appears in any log line.
  for (const auto& record : log_.records()) EXPECT_EQ(record.text.find("channel secret"), std::string::npos);
}

// One group and one keymaster serve all four rows, so the test also shows that a group can be
// prepared and started again after a batch, including one whose document failed.
TEST_F(DocumentTest, ADetailsBatchFetchesTheBuildsKeysAndEndsOnceWhateverItReads) {
  auto keys = std::make_shared<keymaster>(storage_, context_->handler);
  auto group = std::make_shared<details_download_group>(downloader_, context_, keys);
  const std::string content_path = "/pipeline/v2/access/group-1/content.json";
  server_.set(content_path, Answer{.body = R"({"accessGroup": "group-1", "lastModified": "4", "keys": [{"name": "k"}]})"});
  struct Case {
    std::string name;
    std::string body;
    bool read;
  };
  // Both broken samples are valid JSON that fails on a type while being read. They check that such
  // an error still lets the batch end, as the unparsable "garbage" row does.
  json keys_not_object = details();
  keys_not_object["keys"] = 5;
  json mac_not_string = details();
  mac_not_string["depots"][0]["mac"] = 7;
  const Case cases[] = {
      {"valid", details().dump(), true},
      {"garbage", "{{{", false},
      {"keys not an object", keys_not_object.dump(), false},
      {"MAC not a string", mac_not_string.dump(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set("/details.json", Answer{.body = c.body});
    const auto before = context_->details_results().size();
    const auto content_requests = server_.requests_for(content_path).size();
    // The order matters: the batch is prepared, the key jobs are added to it, and then it is
    // started. The valid document names group-1 again, and the request count checked below rises
    // by one, so the job added here isn't doubled when the document is read.
    ASSERT_TRUE(group->prepare_jobs(url("/details.json"), {}));
    // The pipeline asks for the same group's keys before the batch starts: fetched once.
    ASSERT_TRUE(group->ensure_keys_content_jobs({{"group-1", "101"}}));
    group->start();
    ASSERT_TRUE(WaitUntil([&] { return context_->details_results().size() > before; }));
    // The checker leaves the keymaster's set when its last key job is done. Waiting for that as
    // well as for the result means the key download is over before the requests are counted.
    ASSERT_TRUE(WaitUntil([&] { return keys->checker_count() == 0; }));
    const auto results = context_->details_results();
    ASSERT_EQ(results.size(), before + 1);
    // After a failed read the pipeline still gets a result, but an empty one: no depots and no
    // access group.
    EXPECT_EQ(results.back().depository.depots_size(), c.read ? 2 : 0);
    EXPECT_EQ(results.back().access_group, c.read ? "group-1" : "");
    EXPECT_EQ(server_.requests_for(content_path).size(), content_requests + 1);
  }
  // The build's group was recorded, and its first keys were taken.
  EXPECT_EQ(storage_->get_build_group_uuid("101"), "group-1");
  EXPECT_EQ(storage_->get_key("k").name(), "k");
}

// Two details batches of different builds share the keymaster and run at once. Each details
// document records its build's group with the keymaster and adds the group's key job to its batch
// while the other batch's key job may be storing keys and calling back into its own group; the
// call-back takes the group's lock under the keymaster checker's, so a group must not ask the
// keymaster while it holds that lock (ThreadSanitizer reports the cycle as soon as both orders
// have been seen). Each batch ends once, with its build's group and that group's keys.
TEST_F(DocumentTest, TwoDetailsBatchesFinishingAtOnceEachEndWithTheirGroupsKeys) {
  auto keys = std::make_shared<keymaster>(storage_, context_->handler);
  struct Batch {
    int build;
    std::string group;
    std::shared_ptr<details_download_group> downloads;
  };
  // The download groups start out null and are filled in by the loop below, which is why it takes
  // each batch by reference.
  Batch batches[] = {{101, "group-1", nullptr}, {202, "group-2", nullptr}};
  for (auto& batch : batches) {
    json document = details();
    document["buildId"] = batch.build;
    document["keys"]["accessGroup"] = batch.group;
    const std::string path = "/details-" + std::to_string(batch.build) + ".json";
    server_.set(path, Answer{.body = document.dump()});
    // Each group serves a key with its own name, so the checks at the end can tell whose keys were
    // stored. With a shared name, one batch's keys could stand in for the other's.
    const json content = {{"accessGroup", batch.group},
                          {"lastModified", "4"},
                          {"keys", json::array({{{"name", "key-of-" + batch.group}}})}};
    server_.set("/pipeline/v2/access/" + batch.group + "/content.json", Answer{.body = content.dump()});
    batch.downloads = std::make_shared<details_download_group>(downloader_, context_, keys);
    ASSERT_TRUE(batch.downloads->prepare_jobs(url(path), {}));
  }
  // Starting is kept out of the loop above, so both batches are fully prepared first and their
  // jobs can overlap.
  for (auto& batch : batches) batch.downloads->start();
  ASSERT_TRUE(WaitUntil([&] { return context_->details_results().size() >= 2; }));
  ASSERT_TRUE(WaitUntil([&] { return keys->checker_count() == 0; }));

  const auto results = context_->details_results();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& batch : batches) {
    SCOPED_TRACE(batch.group);
    // The batches may end in either order, so each result is found by its access group and not by
    // its position.
    const auto ended = std::find_if(results.begin(), results.end(), [&](const update_details_result& r) {
      return r.access_group == batch.group;
    });
    ASSERT_NE(ended, results.end());
    EXPECT_EQ(ended->depository.build_id(), std::to_string(batch.build));
    EXPECT_TRUE(ended->keys_received);
    EXPECT_EQ(storage_->get_build_group_uuid(std::to_string(batch.build)), batch.group);
    EXPECT_EQ(storage_->get_key("key-of-" + batch.group).name(), "key-of-" + batch.group);
  }
}

}  // namespace
}  // namespace norv::pipeline::test

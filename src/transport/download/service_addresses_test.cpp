// The service's address layout: the joint rule, the documents of a channel, the access-group
// documents and the depot rules, over hosts with and without base path or scheme.

#include "transport/download/service_addresses.h"

#include <gtest/gtest.h>

namespace norv::pipeline {
namespace {

namespace updates = norv::protocol::updates;

updates::Channel channel(const std::string& host, const std::string& name) {
  updates::Channel c;
  c.set_pipeline_host(host);
  c.set_name(name);
  return c;
}

TEST(JoinUrl, OneSlashAtEachJointWhateverThePartsBring) {
  struct Case {
    std::vector<std::string> parts;
    std::string joined;
  };
  const Case cases[] = {
      {{"a/", "/b"}, "a/b"},  {{"a", "b"}, "a/b"},         {{"a/", "b"}, "a/b"},
      {{"a", "/b"}, "a/b"},   {{"", "a", "", "b"}, "a/b"}, {{"a//", "b"}, "a//b"},
      {{"a", "//b"}, "a//b"}, {{"a/x/", "b/c/"}, "a/x/b/c/"}, {{}, ""},
      {{"", ""}, ""},         {{"/a"}, "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_url(c.parts), c.joined) << ::testing::PrintToString(c.parts);
}

TEST(ServiceAddresses, DocumentsOfAChannelAndOfAnAccessGroup) {
  struct Case {
    std::string host, channel_name, update, details, iat, content;
  };
  const Case cases[] = {
      // A host with a base path: one slash after it in the update addresses, two (appended, not
      // joined) in the access addresses.
      {"https://a/base/", "beta", "https://a/base/pipeline/v2/update/app/win/beta/update.json",
       "https://a/base/pipeline/v2/update/app/win/beta/details.json", "https://a/base//pipeline/v2/access/g/iat.json",
       "https://a/base//pipeline/v2/access/g/content.json"},
      {"https://a", "", "https://a/pipeline/v2/update/app/win/update.json",
       "https://a/pipeline/v2/update/app/win/details.json", "https://a/pipeline/v2/access/g/iat.json",
       "https://a/pipeline/v2/access/g/content.json"},
      {"", "beta", "pipeline/v2/update/app/win/beta/update.json", "pipeline/v2/update/app/win/beta/details.json",
       "/pipeline/v2/access/g/iat.json", "/pipeline/v2/access/g/content.json"},
      // A channel name that ends in "/" doubles the slash before the document.
      {"https://a", "beta/", "https://a/pipeline/v2/update/app/win/beta//update.json",
       "https://a/pipeline/v2/update/app/win/beta//details.json", "https://a/pipeline/v2/access/g/iat.json",
       "https://a/pipeline/v2/access/g/content.json"},
  };
  for (const auto& c : cases) {
    const auto ch = channel(c.host, c.channel_name);
    SCOPED_TRACE(c.host + " | " + c.channel_name);
    EXPECT_EQ(get_update_url(ch, "app"), c.update);
    EXPECT_EQ(get_details_url(ch, "app"), c.details);
    EXPECT_EQ(get_access_iat_url(ch, "g"), c.iat);
    EXPECT_EQ(get_access_content_url(ch, "g"), c.content);
  }
}

TEST(ServiceAddresses, DepotRules) {
  struct Case {
    std::string host, url, expected;
  };
  const Case cases[] = {
      {"https://a/base/", "https://cdn/x", "https://cdn/x"},
      {"https://a/base/", "capsules/x", "https://a/base/pipeline/v2/update/app/win/beta/capsules/x"},
      {"https://a/base/", "/x", "https://a/x"},
      {"a/base", "/x", "a/x"},
      {"", "/x", "/x"},
      {"https://a/base/", "", ""},
      // A colon without the two slashes is not a scheme.
      {"https://a", "a:b", "https://a/pipeline/v2/update/app/win/beta/a:b"},
      {"https://a:8443", "/x", "https://a:8443/x"},
  };
  for (const auto& c : cases) {
    updates::Depot depot;
    depot.set_url(c.url);
    EXPECT_EQ(get_depot_url(channel(c.host, "beta"), "app", depot), c.expected) << c.host << " | " << c.url;
  }
}

}  // namespace
}  // namespace norv::pipeline

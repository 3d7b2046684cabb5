#include "foundation/uri/uri.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using norv::util::pipeline_uri;
using norv::util::uri;

TEST(Uri, SplitsAValidPipelineAddress) {
  const pipeline_uri address("pipeline://depot_a/data/devices.json");
  EXPECT_TRUE(address.is_valid());
  EXPECT_EQ(address.scheme(), "pipeline");
  EXPECT_EQ(address.depot(), "depot_a");
  EXPECT_EQ(address.host(), "depot_a");
  EXPECT_EQ(address.path(), "data/devices.json");
  EXPECT_EQ(address.to_string(), "pipeline://depot_a/data/devices.json");

  const pipeline_uri empty_path("pipeline://depot_a/");
  EXPECT_TRUE(empty_path.is_valid());
  EXPECT_EQ(empty_path.path(), "");
  EXPECT_EQ(empty_path.to_string(), "pipeline://depot_a/");
}

TEST(Uri, TextThatDoesNotMatchLeavesEveryPartEmpty) {
  for (const char* text :
       {"pipeline://depot_a", "pipeline://depot a/x", "pipeline://depot_a/a b", "pipeline://d\xc3\xa9pot/x",
        "pipeline://depot_a/caf\xc3\xa9", " pipeline://d/x", "pipeline:/d/x", ""}) {
    const pipeline_uri address(text);
    EXPECT_FALSE(address.is_valid()) << text;
    EXPECT_EQ(address.scheme(), "") << text;
    EXPECT_EQ(address.host(), "") << text;
    EXPECT_EQ(address.path(), "") << text;
  }
}

// Paths that could lead outside the depot folder once joined to it are invalid; the parts stay.
TEST(Uri, PathsThatLeaveTheDepotAreInvalid) {
  const std::pair<const char*, const char*> cases[] = {
      {"pipeline://depot_a/a/../b", "a/../b"},
      {"pipeline://depot_a/a/b..c", "a/b..c"},
      {"pipeline://depot_a/..", ".."},
      {"pipeline://depot_a//etc/passwd", "/etc/passwd"},
      {"pipeline://depot_a//", "/"},
      {"pipeline://depot_a/data//devices.json", "data//devices.json"},
  };
  for (const auto& [text, path] : cases) {
    const pipeline_uri address(text);
    EXPECT_FALSE(address.is_valid()) << text;
    EXPECT_FALSE(uri(text).is_valid()) << text;
    EXPECT_EQ(address.path(), path) << text;
    EXPECT_EQ(address.depot(), "depot_a") << text;
  }
  EXPECT_TRUE(pipeline_uri("pipeline://depot_a/a/.b/c.").is_valid());
  EXPECT_TRUE(pipeline_uri("pipeline://depot_a/x").is_valid());
}

TEST(Uri, OnlyThePipelineSchemeMakesAPipelineAddress) {
  EXPECT_TRUE(uri("PIPELINE://depot_a/x").is_valid());
  const pipeline_uri upper("PIPELINE://depot_a/x");
  EXPECT_FALSE(upper.is_valid());
  EXPECT_EQ(upper.scheme(), "PIPELINE");
  EXPECT_EQ(upper.to_string(), "PIPELINE://depot_a/x");
  EXPECT_TRUE(uri("https://host-1/a_b/c.txt").is_valid());
  EXPECT_FALSE(pipeline_uri("https://host-1/a_b/c.txt").is_valid());
}

}  // namespace

/*
 * Checks that the store tells a flag set to false from one never set: contains sees only the
 * former, and its stored false beats a question's default of true.
 */
#include "config/feature_flags/feature_keys.h"

#include <gtest/gtest.h>

#include "config/feature_flags/features.h"

namespace {

namespace keys = norv::util::feature_flags::keys;
using norv::util::feature_flags::features;

TEST(FeatureKeys, AbsentPiplKeyIsNotContainedButAFalseOneIs) {
  features::destroy();
  auto& store = features::create_if_absent();
  EXPECT_FALSE(store.contains(keys::pipl_cn_enabled));
  store.set(keys::pipl_cn_enabled, false);
  EXPECT_TRUE(store.contains(keys::pipl_cn_enabled));
  EXPECT_FALSE(store.is_enabled(keys::pipl_cn_enabled, true));
  features::destroy();
}

}  // namespace

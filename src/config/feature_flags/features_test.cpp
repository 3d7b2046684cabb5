/*
 * Pins down what callers may rely on from the flag store: defaults for unknown names, exact-byte
 * names, snapshots, single creation and use from several threads. The fixture destroys the
 * process-wide store around every test, so each test creates its own and no flag leaks into the
 * next.
 */
#include "config/feature_flags/features.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using norv::util::feature_flags::features;

class FeatureStore : public ::testing::Test {
 protected:
  void SetUp() override { features::destroy(); }
  void TearDown() override { features::destroy(); }
};

TEST_F(FeatureStore, AnswersStoredValueOrTheQuestionsDefault) {
  auto& store = features::create_if_absent();
  EXPECT_TRUE(store.is_enabled("never_set", true));
  EXPECT_FALSE(store.is_enabled("never_set", false));
  // Asking with a default of true must not have stored the name.
  EXPECT_FALSE(store.contains("never_set"));

  store.set("off_flag", false);
  store.set("on_flag", true);
  // Each question passes the opposite default, so only the stored value can give the expected
  // answer.
  EXPECT_FALSE(store.is_enabled("off_flag", true));
  EXPECT_TRUE(store.is_enabled("on_flag", false));
  store.set("on_flag", false);
  EXPECT_FALSE(store.is_enabled("on_flag", true));
  EXPECT_TRUE(store.contains("on_flag"));
}

TEST_F(FeatureStore, NamesAreExactBytes) {
  auto& store = features::create_if_absent();
  store.set("TP_support_enabled", true);
  store.set("", true);
  EXPECT_FALSE(store.is_enabled("tp_support_enabled", false));
  EXPECT_FALSE(store.contains("tp_support_enabled"));
  EXPECT_FALSE(store.contains("TP_support_enabled "));
  EXPECT_TRUE(store.contains(""));
}

TEST_F(FeatureStore, GetAllIsASnapshotInBytewiseOrder) {
  auto& store = features::create_if_absent();
  EXPECT_TRUE(store.get_all().empty());
  store.set("b", true);
  store.set("\xC3\xA9", true);  // a byte above 0x7F sorts after ASCII
  store.set("a", false);
  store.set("ab", true);
  const auto snapshot = store.get_all();
  // Set after the copy was taken, so it must be missing from the names compared below.
  store.set("later", true);
  const std::vector<std::string> expected = {"a", "ab", "b", "\xC3\xA9"};
  std::vector<std::string> names;
  for (const auto& [name, value] : snapshot) names.push_back(name);
  EXPECT_EQ(names, expected);
}

TEST_F(FeatureStore, SecondCreationKeepsTheExistingStore) {
  auto& first = features::create_if_absent();
  first.set("kept", true);
  auto& second = features::create_if_absent();
  EXPECT_EQ(&first, &second);
  EXPECT_TRUE(second.is_enabled("kept", false));
  // Plain create refuses a second store by throwing, where create_if_absent returns the first.
  EXPECT_THROW(features::create(), std::runtime_error);
  features::destroy();
  EXPECT_EQ(features::instance(), nullptr);
}

TEST_F(FeatureStore, ConcurrentSettersAndReadersSeeWholeValues) {
  auto& store = features::create_if_absent();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 500; ++i) {
        // Since 50 is even, a name's parity matches that of i: even threads write true to flag_0
        // and odd ones false, so the threads contend over the same 50 names with differing values.
        store.set("flag_" + std::to_string(i % 50), (i + t) % 2 == 0);
        (void)store.is_enabled("flag_" + std::to_string(i % 7), false);
        (void)store.get_all();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store.get_all().size(), 50u);
}

}  // namespace

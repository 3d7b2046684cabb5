/*
 * Checks the fixed bits of CoCreateGuid's results, that 64 of them differ, and that a null pointer
 * is refused.
 */
#include "win/guid.h"

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(CoCreateGuid, MarksVersionFourAndTheRfcVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    win::GUID guid{};
    ASSERT_EQ(win::CoCreateGuid(&guid), win::S_OK);
    EXPECT_EQ(guid.Data3 >> 12, 4);
    EXPECT_EQ(guid.Data4[0] >> 6, 2);
    // The raw bytes serve as the key, so the set drops exact repeats.
    seen.insert(std::string(reinterpret_cast<const char*>(&guid), sizeof guid));
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(CoCreateGuid, RefusesANullPointer) { EXPECT_EQ(win::CoCreateGuid(nullptr), win::E_POINTER); }

}  // namespace

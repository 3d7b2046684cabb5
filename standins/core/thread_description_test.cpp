/*
 * Checks that a thread's description is stored whole while the kernel gets at most 15 bytes of it,
 * cut between characters. Tests that rename successfully do so on a thread of their own and read
 * the short name back through pthreads.
 */
#include "win/thread_description.h"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::string kernel_name() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Runs `body` on a fresh thread so that renaming never touches the test runner's thread.
template <typename Body>
void on_own_thread(Body body) {
  // Joining before the return keeps everything the body refers to alive and finishes its checks
  // within the calling test.
  std::thread(body).join();
}

TEST(ThreadDescription, ShortNameIsKeptWhole) {
  on_own_thread([] {
    ASSERT_EQ(win::SetThreadDescription(win::GetCurrentThread(), L"router-0"), win::S_OK);
    EXPECT_EQ(kernel_name(), "router-0");
    std::wstring whole;
    ASSERT_EQ(win::GetThreadDescription(win::GetCurrentThread(), &whole), win::S_OK);
    EXPECT_EQ(whole, L"router-0");
  });
}

TEST(ThreadDescription, LongNameIsCutForTheKernelButKeptWhole) {
  on_own_thread([] {
    const std::wstring name = L"(Periodic Timer) router watchdog";
    ASSERT_EQ(win::SetThreadDescription(win::GetCurrentThread(), name.c_str()), win::S_OK);
    EXPECT_EQ(kernel_name(), "(Periodic Timer");
    std::wstring whole;
    win::GetThreadDescription(win::GetCurrentThread(), &whole);
    EXPECT_EQ(whole, name);
  });
}

TEST(ThreadDescription, CutNeverSplitsACharacter) {
  // 14 ASCII bytes, then a two-byte character that would end at byte 16.
  EXPECT_EQ(standins::thread::cut_on_character_boundary("abcdefghijklmn\xc3\xa9z", 15), "abcdefghijklmn");
  // A four-byte character that ends exactly at byte 15 stays.
  EXPECT_EQ(standins::thread::cut_on_character_boundary("abcdefghijk\xf0\x9f\x98\x80z", 15),
            "abcdefghijk\xf0\x9f\x98\x80");
  EXPECT_EQ(standins::thread::cut_on_character_boundary("short", 15), "short");
  on_own_thread([] {
    // Eleven ASCII bytes and three two-byte characters make 17 bytes. Byte offset 15 is the lead
    // byte of the third character, so the cut needs no step back and two characters stay.
    ASSERT_EQ(win::SetThreadDescription(win::GetCurrentThread(), L"backgrounde\u00e9\u00e9\u00e9"),
              win::S_OK);
    EXPECT_EQ(kernel_name(), "backgrounde\xc3\xa9\xc3\xa9");
  });
}

// Can run on the test runner's thread, because each call is refused before the kernel name is set.
TEST(ThreadDescription, RefusesOtherHandlesAndBadText) {
  int other = 0;
  EXPECT_EQ(win::SetThreadDescription(reinterpret_cast<win::HANDLE>(&other), L"x"), win::E_HANDLE);
  EXPECT_EQ(win::SetThreadDescription(win::GetCurrentThread(), nullptr), win::E_INVALIDARG);
  // A lone surrogate has no UTF-8 form, so the conversion fails and the call reports a bad
  // argument.
  const wchar_t surrogate[] = {0xD800, 0};
  EXPECT_EQ(win::SetThreadDescription(win::GetCurrentThread(), surrogate), win::E_INVALIDARG);
}

}  // namespace

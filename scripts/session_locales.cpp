#include "scripts/session_locales.h"

#include <chrono>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "testing/script_process.h"

namespace script_testing {

namespace fs = std::filesystem;

Session session_in(const std::string& name, const fs::path& locales) {
  return {"the locale " + name,
          {{"LC_ALL", name}, {"LANG", name}, {"LANGUAGE", ""}, {"LOCPATH", locales.string()}}};
}

namespace {

// The session in the compiled locale `name` of charset `charmap`, copied into `locales` (made
// here), checked to be in effect in a process of that session.
Session copied_session(const char* name, const char* charmap, const fs::path& locales) {
  fs::create_directories(locales);
  fs::permissions(locales, fs::perms(0755));
  std::error_code error;
  fs::copy(fs::path(NORV_TEST_LOCALES) / name, locales / name, fs::copy_options::recursive, error);
  EXPECT_FALSE(error) << "the locale " << name << " compiled for the tests (" << NORV_TEST_LOCALES
                      << ") cannot be copied: " << error.message();
  Session session = session_in(name, locales);
  // locale(1) names the charmap of the session's locale, and says on its error stream when it
  // cannot load that locale (then the C locale's is named).
  testing_support::ScriptProcess locale({"/usr/bin/locale", "charmap"}, session.environment, "/");
  EXPECT_EQ(locale.wait_for_exit(std::chrono::seconds(60)), 0) << locale.output();
  EXPECT_EQ(locale.output(), std::string(charmap) + "\n") << "the locale " << name << " is not in effect";
  return session;
}

}  // namespace

std::vector<Session> locale_sessions(const fs::path& locales) {
  std::vector<Session> sessions{{"the locale C", {{"LC_ALL", "C"}, {"LANG", "C"}, {"LANGUAGE", ""}}}};
  const std::pair<const char*, const char*> compiled[] = {
      {"tr_TR.UTF-8", "UTF-8"}, {"de_DE.UTF-8", "UTF-8"}, {"zh_TW.BIG5", "BIG5"}};
  for (const auto& [name, charmap] : compiled) sessions.push_back(copied_session(name, charmap, locales));
  return sessions;
}

Session latin1_session(const fs::path& locales) {
  return copied_session("de_DE.ISO-8859-1", "ISO-8859-1", locales);
}

}  // namespace script_testing

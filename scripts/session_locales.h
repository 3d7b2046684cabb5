#pragma once
// Sessions in other locales, for the tests that run the scripts as a user in such a session runs
// them. The locales are compiled once per build (scripts/CMakeLists.txt) and copied, for each test,
// into a folder every account may read, as the scripts also run as another account there.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace script_testing {

// A session: what it sets in the environment.
struct Session {
  std::string what;
  std::map<std::string, std::string> environment;
};

// A session in the locale `name` (LC_ALL and LANG), found in `locales` (LOCPATH).
Session session_in(const std::string& name, const std::filesystem::path& locales);

// The compiled locales copied into `locales` (made here, mode 0755), each checked to be in effect
// in a process of its session (the test fails when one is not); then the sessions in which the
// scripts once judged otherwise than in C: C itself (first), Turkish (tr_TR.UTF-8: a bracket's a-z
// leaves out "i"), German (de_DE.UTF-8: 0-9 takes superscript and Arabic-Indic digits) and Chinese
// in BIG5 (zh_TW.BIG5: a character's second byte may be the byte of "\", where bash then finds a
// path's "/" wrongly).
std::vector<Session> locale_sessions(const std::filesystem::path& locales);

// A session in German in Latin-1 (de_DE.ISO-8859-1), whose names are not UTF-8: its compiled locale
// copied into `locales` (made here, mode 0755) and checked to be in effect, as above.
Session latin1_session(const std::filesystem::path& locales);

}  // namespace script_testing

// scripts/build through its own entry, run by bash as a caller runs it, under umask 0000: what it
// makes must be writable by no other account (root runs the programs it builds: the demo, the
// tests). A whole build takes too long for a test, so cmake is found first on PATH as a shim that
// passes the configure through and builds one small target (the pure-data library transport_keys):
// the configured tree and that target's outputs are what the umask would have opened.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scripts/session_locales.h"
#include "testing/script_process.h"
#include "testing/temp_system_root.h"

namespace build_script_testing {
namespace {

namespace fs = std::filesystem;

// A configure and one small compile on a busy two-core machine.
constexpr std::chrono::seconds kBuildLimit{240};

class BuildScriptTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    SystemRootTest::SetUp();
    shims_ = root_ / "shims";
    fs::create_directory(shims_);
    std::ofstream(shims_ / "cmake") << "#!/bin/bash\n"
                                       "if [[ $1 == --build ]]; then exec \"" NORV_CMAKE
                                       "\" --build \"$2\" "
                                       "--target transport_keys; fi\n"
                                       "exec \"" NORV_CMAKE "\" \"$@\"\n";
    fs::permissions(shims_ / "cmake", fs::perms(0755));
  }

  // scripts/build under umask 0000 into `build_folder`; its exit status.
  int build_under_umask_0000(const fs::path& build_folder) {
    const char* path = std::getenv("PATH");
    script_ = std::make_unique<testing_support::ScriptProcess>(
        std::vector<std::string>{"/bin/bash", "-c",
                                 "umask 0000 && exec /bin/bash \"$0\" -DNORV_BUILD_TESTS=OFF",
                                 NORV_BUILD_SCRIPT},
        std::map<std::string, std::string>{{"NORV_BUILD_DIR", build_folder.string()},
                                           {"PATH", shims_.string() + ":" + (path ? path : "/usr/bin:/bin")}},
        root_.path());
    return script_->wait_for_exit(kBuildLimit);
  }

  fs::path shims_;
  std::unique_ptr<testing_support::ScriptProcess> script_;
};

// What group or others may write below `folder`, itself included (a link's own mode means nothing).
std::vector<std::string> writable_by_others(const fs::path& folder) {
  std::vector<std::string> found;
  const auto check = [&found](const fs::path& entry) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) && (info.st_mode & 022) != 0)
      found.push_back(entry.string());
  };
  check(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) check(entry.path());
  return found;
}

TEST_F(BuildScriptTest, UnderUmask0000TheBuildHoldsNothingOthersMayWrite) {
  // Its name holds a blank, "$", "'" and a letter beyond ASCII (UTF-8), which cmake, ninja and the
  // tools the build runs read as bytes of the name, as the kernel does: the build folder's check
  // lets them through.
  const fs::path build_folder = root_ / "build $'\xc3\xa9";
  ASSERT_EQ(build_under_umask_0000(build_folder), 0) << script_->output();
  ASSERT_TRUE(fs::exists(build_folder / "lib/libtransport_keys.a")) << script_->output();
  EXPECT_EQ(writable_by_others(build_folder), std::vector<std::string>{});
}

// A build folder that another account could already have changed (writable by others, or holding
// an entry of another account's) is refused whole: what was put there would stay if it were only
// narrowed. Nothing is configured in it.
TEST_F(BuildScriptTest, ABuildFolderOthersCouldChangeIsRefused) {
  const struct {
    const char* what;
    const char* entry;  // relative to the build folder, "" for the folder itself
    mode_t mode;
    bool others;  // owned by another account (needs root)
  } cases[] = {
      {"the folder writable by every account", "", 0777, false},
      {"a program folder writable by its group", "bin", 0775, false},
      {"another account's program", "bin/standin-root", 0755, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.others && ::geteuid() != 0) continue;
    const fs::path build_folder = root_ / ("build-" + std::to_string(++n));
    fs::create_directories(build_folder / "bin");
    const fs::path entry = build_folder / c.entry;
    if (std::string(c.entry).find("standin-root") != std::string::npos) std::ofstream(entry) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(entry.c_str(), c.mode), 0);
    if (c.others) {
      ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(build_under_umask_0000(build_folder), 1) << script_->output();
    EXPECT_NE(script_->output().find("the build folder " + build_folder.string() + " cannot be used"),
              std::string::npos)
        << script_->output();
    EXPECT_FALSE(fs::exists(build_folder / "CMakeCache.txt"));
  }
}

// scripts/check-release-warnings from a copy of the scripts in a clone whose path is in the
// session's own charset, not UTF-8: below a folder "j\xfcrgen" ("jurgen" with u-umlaut in Latin-1),
// run in a Latin-1 session. The build folder's check accepts that path, and cmake writes it byte for
// byte into the compilation database, from which the check takes the objects of the sources built
// with -Werror; python once read it as strict UTF-8 (as it does in the C locale), failed, and the
// check found no sources. cmake is a stand-in that writes such a database, as cmake does, with one
// source built with -Werror and one without; ninja one that notes what it is asked to make.
using ReleaseCheckTest = testing_support::SystemRootTest;

TEST_F(ReleaseCheckTest, AClonePathInTheSessionsCharsetIsChecked) {
  const fs::path fakes = root_ / "fakes";
  fs::create_directory(fakes);
  testing_support::write_shell_program(
      fakes / "cmake",
      "while [ \"$1\" != -B ]; do shift; done\n"
      "folder=$2 clone=$(pwd)\n"
      "mkdir -p \"$folder\"\n"
      "cat > \"$folder/compile_commands.json\" <<EOF\n"
      "[\n"
      "{\"directory\": \"$clone/$folder\", \"command\": \"/usr/bin/c++ -Werror "
      "-I$clone/src -o checked.o -c $clone/src/checked.cpp\", "
      "\"file\": \"$clone/src/checked.cpp\"},\n"
      "{\"directory\": \"$clone/$folder\", \"command\": \"/usr/bin/c++ "
      "-I$clone/src -o generated.o -c $clone/generated.cc\", "
      "\"file\": \"$clone/generated.cc\"}\n"
      "]\n"
      "EOF\n");
  testing_support::write_shell_program(fakes / "ninja", "printf '%s\\n' \"$@\" > \"$2/asked\"\n");
  const fs::path clone = root_ / "j\xfcrgen/repository";
  fs::create_directories(clone / "scripts");
  const fs::path scripts = fs::path(NORV_BUILD_SCRIPT).parent_path();
  for (const char* script : {"check-release-warnings", "build-folder"})
    fs::copy_file(scripts / script, clone / "scripts" / script);
  testing_support::write_shell_program(clone / "scripts/install-deps", "exit 0\n");

  std::map<std::string, std::string> environment =
      script_testing::latin1_session(root_ / "locales").environment;
  const char* path = std::getenv("PATH");
  environment["PATH"] = fakes.string() + ":" + (path ? path : "/usr/bin:/bin");
  environment["NORV_BUILD_DIR"] = "build-release-check";  // its default, whatever this process was given
  environment["NORV_JOBS"] = "2";
  testing_support::ScriptProcess check({"/bin/bash", (clone / "scripts/check-release-warnings").string()},
                                       environment, root_.path());
  ASSERT_EQ(check.wait_for_exit(kBuildLimit), 0) << check.output();
  // Each of its two builds makes the checked source's object alone.
  for (const char* build : {"build-release-check", "build-release-check-o3"}) {
    SCOPED_TRACE(build);
    std::ifstream asked(clone / build / "asked");
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(asked, argument);) arguments.push_back(argument);
    EXPECT_EQ(arguments, (std::vector<std::string>{"-C", std::string("./") + build, "-j", "2", "checked.o"}));
  }
}

// scripts/tsan from a copy of the scripts in a clone whose path holds a blank and a comma, which
// ThreadSanitizer reads in its options as separators: the suppressions file the script names there
// must still be the clone's. cmake is a stand-in that builds nothing, ctest one that runs a program
// built with ThreadSanitizer, which reads its options and its suppressions file as it starts and
// ends with status 66 when it cannot.
using TsanScriptTest = testing_support::SystemRootTest;

TEST_F(TsanScriptTest, ItsSuppressionsAreReadInACloneWhosePathHoldsABlankAndAComma) {
  const fs::path fakes = root_ / "fakes";
  fs::create_directory(fakes);
  std::ofstream(root_ / "starts.c") << "int main(void) { return 0; }\n";
  testing_support::ScriptProcess compile(
      {"/usr/bin/gcc", "-fsanitize=thread", "-o", (fakes / "starts").string(), (root_ / "starts.c").string()},
      {}, root_.path());
  ASSERT_EQ(compile.wait_for_exit(kBuildLimit), 0) << compile.output();
  testing_support::write_shell_program(fakes / "cmake", "exit 0\n");
  testing_support::write_shell_program(fakes / "ctest", "exec \"" + (fakes / "starts").string() + "\"\n");
  const fs::path clone = root_ / "a b,c/repository";
  fs::create_directories(clone / "scripts");
  const fs::path scripts = fs::path(NORV_BUILD_SCRIPT).parent_path();
  for (const char* script : {"tsan", "tsan.supp", "build-folder"})
    fs::copy_file(scripts / script, clone / "scripts" / script);
  testing_support::write_shell_program(clone / "scripts/install-deps", "exit 0\n");

  const char* path = std::getenv("PATH");
  testing_support::ScriptProcess tsan({"/bin/bash", (clone / "scripts/tsan").string()},
                                      {{"PATH", fakes.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                       {"NORV_BUILD_DIR", "build-tsan"},
                                       {"TSAN_OPTIONS", ""}},
                                      root_.path());
  EXPECT_EQ(tsan.wait_for_exit(kBuildLimit), 0) << tsan.output();
}

struct NamedFolderCase;

// The build folder as a name leads to it, whatever the spelling, for scripts/build run from a copy
// of the scripts folder (so that a relative name such as "-x" lies in the test's folder, not in the
// source tree), as root or as another account. cmake is a shim that only says it ran, with the
// build folder argument it was given and what stood there then: what counts is whether the script
// got that far, what the build would have used, and that every refusal is the script's own line.
class BuildFolderTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    SystemRootTest::SetUp();
    // Another account runs the script and reaches its build folder through this folder.
    fs::permissions(root_.path(), fs::perms(0755));
    fakes_ = root_ / "fakes";
    fs::create_directory(fakes_);
    std::ofstream(fakes_ / "cmake") << "#!/bin/sh\n"
                                       "echo \"cmake ran in $(pwd)\" >&2\n"
                                       "while [ $# -gt 0 ]; do\n"
                                       "  if [ \"$1\" = -B ]; then\n"
                                       "    echo \"build folder argument: $2\" >&2\n"
                                       "    stat -L -c 'build folder at cmake: %u %a' -- \"$2\" >&2\n"
                                       "  fi\n"
                                       "  shift\n"
                                       "done\n";
    fs::permissions(fakes_ / "cmake", fs::perms(0755));
  }

  // The scripts of the source tree, copied into `repository`/scripts.
  static void copy_scripts(const fs::path& repository) {
    fs::create_directories(repository / "scripts");
    const fs::path scripts = fs::path(NORV_BUILD_SCRIPT).parent_path();
    for (const char* script : {"build", "build-folder"})
      fs::copy_file(scripts / script, repository / "scripts" / script);
  }

  // `argv` run in a mount namespace of its own whose /etc is `folder`/etc: what that holds, and a
  // link to the system's entry for every other name. /etc is replaced whole, as the system's /etc
  // stands when the namespace starts, rather than file by file: a file bound over would be let go
  // when another process (useradd, say) renames a new one into its place.
  static std::vector<std::string> in_etc_of(const fs::path& folder, std::vector<std::string> argv) {
    fs::create_directories(folder / "system-etc");
    argv.insert(argv.begin(),
                {"/usr/bin/unshare", "--mount", "/bin/bash", "-c",
                 "set -e; mount --bind /etc \"$1/system-etc\"; links=()\n"
                 "for entry in \"$1\"/system-etc/*; do\n"
                 "  [[ -e $1/etc/${entry##*/} || -L $1/etc/${entry##*/} ]] || links+=(\"$entry\")\n"
                 "done\n"
                 "ln -s \"${links[@]}\" \"$1/etc/\"; mount --bind \"$1/etc\" /etc; shift; exec \"$@\"",
                 "etc-over", folder.string()});
    return argv;
  }

  // How a case runs the copy of scripts/build.
  struct invocation {
    // Named by its full path through this folder (a repository, or a link to one), from the
    // test's folder; unless `from` is given.
    fs::path through = {};
    // Run as "scripts/build" from this folder, spelt as a shell that went there by this name
    // (PWD, links kept) spells it; CDPATH names `cdpath` when given (a folder of the same layout).
    fs::path from = {};
    fs::path cdpath = {};
    // The account it runs as, with its group; root's when 0.
    uid_t account = 0;
    gid_t group = 0;
    // When given, a folder whose etc/ holds the files it sees in /etc in place of the system's (in
    // a mount namespace of its own); see in_etc_of.
    fs::path etc_over = {};
    // Set over the rest of its environment: a session's language, a PATH of its own.
    std::map<std::string, std::string> environment = {};
  };

  // The copy of scripts/build run with NORV_BUILD_DIR `name` (the default folder when empty) as
  // `how` says; its exit status.
  int build(const invocation& how, const std::string& name) {
    std::vector<std::string> argv{"/bin/bash", how.from.empty() ? (how.through / "scripts/build").string()
                                                                : std::string("scripts/build")};
    if (how.account != 0)
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(how.account),
                                 "--regid=" + std::to_string(how.group), "--clear-groups"});
    if (!how.etc_over.empty()) argv = in_etc_of(how.etc_over, std::move(argv));
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> environment{
        {"NORV_BUILD_DIR", name}, {"PATH", fakes_.string() + ":" + (path ? path : "/usr/bin:/bin")}};
    if (!how.cdpath.empty()) environment["CDPATH"] = how.cdpath.string();
    if (!how.from.empty()) environment["PWD"] = how.from.string();
    for (const auto& [variable, value] : how.environment) environment.insert_or_assign(variable, value);
    script_ = std::make_unique<testing_support::ScriptProcess>(argv, environment,
                                                               how.from.empty() ? root_.path() : how.from);
    return script_->wait_for_exit(kBuildLimit);
  }

  // The folder cmake ran in, as the shim said; empty when it did not run.
  fs::path cmake_folder() const {
    const std::string& output = script_->output();
    const std::string said = "cmake ran in ";
    const std::size_t at = output.find(said);
    if (at == std::string::npos) return {};
    const std::size_t end = output.find('\n', at);
    return output.substr(at + said.size(), end - at - said.size());
  }

  // Lays out the case's folder `place` (a copy of the repository, with folders and links of root's
  // and another account's in and around it), runs the copy of scripts/build there as `c` says with
  // `session` over its environment, and checks what it did.
  void judge_named_folder(const NamedFolderCase& c, const fs::path& place,
                          const std::map<std::string, std::string>& session);

  fs::path fakes_;
  std::unique_ptr<testing_support::ScriptProcess> script_;
};

constexpr uid_t kNobody = 65534;

// What the case's folder holds: `folder` made with `mode`, `owner`'s.
void make_folder(const fs::path& folder, mode_t mode, uid_t owner) {
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
  ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
}

// Runs `argv`; its exit status, its output added to the test's failure when not 0 and `told`.
int run_command(std::vector<std::string> argv, bool told = true) {
  testing_support::ScriptProcess process(std::move(argv), {}, "/");
  const int status = process.wait_for_exit(std::chrono::seconds(60));
  if (told) {
    EXPECT_EQ(status, 0) << process.output();
  }
  return status;
}

// A session whose language or locale is not the test's own: what it sets in the environment.
using TranslatedSession = script_testing::Session;

// What coreutils' stat calls a folder in a session with `environment`.
std::string folder_type_name(const std::map<std::string, std::string>& environment) {
  testing_support::ScriptProcess stat({"/usr/bin/stat", "-c", "%F", "/"}, environment, "/");
  stat.wait_for_exit(std::chrono::seconds(60));
  return stat.output();
}

// The sessions of locale_sessions (copied into `locales`) but C's: Turkish, German (in which
// coreutils speaks German, where its message catalogs are installed), and Chinese in BIG5; and the
// messages alone in French (LANGUAGE=fr over C.UTF-8) when coreutils speaks French there (a
// slimmed system drops its message catalogs), else why it is left out is added to `left_out`.
std::vector<TranslatedSession> translated_sessions(const fs::path& locales, std::string& left_out) {
  std::vector<TranslatedSession> sessions;
  for (auto& session : script_testing::locale_sessions(locales)) {
    if (session.environment.at("LC_ALL") != "C") sessions.push_back(std::move(session));
  }
  const TranslatedSession french{
      "French messages over C.UTF-8",
      {{"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"}, {"LANGUAGE", "fr"}, {"LOCPATH", ""}}};
  if (folder_type_name(french.environment) == "directory\n")
    left_out += french.what + ": coreutils speaks English there; ";
  else
    sessions.push_back(french);
  return sessions;
}

// A link at the build folder's name counts for what it leads to, and so does the way to it: the
// build's outputs, which root later runs, live there. A link of root's (or the running account's)
// that passed is as good as the folder it leads to: a clone reached through one builds, whichever
// way the script is named, and a missing folder beyond it is made in the folder it leads to. A name
// that starts with "-" is a name (and reaches cmake as one, not as an option), an account's own
// folder that others cannot write is accepted even when it holds a folder only that account may
// open, and every refusal is the script's own line. A missing build folder in a sticky folder (as
// in /tmp) is made by the script before cmake runs: left to cmake, its name stays free for another
// account to take first.
struct NamedFolderCase {
  const char* what;
  const char* name;  // NORV_BUILD_DIR, from the repository copy in the case's folder; "": default
  bool as_nobody = false;
  const char* refused;             // in the refusal line, after "cannot be used: "; null when accepted
  const char* at_cmake = nullptr;  // owner and mode at the build folder's name when cmake starts
  // Run as "scripts/build" from the repository, CDPATH naming a folder that also holds "scripts".
  bool cdpath = false;
  // Run as "scripts/build" from this folder of the case's, by this name (links kept).
  const char* from = nullptr;
  // Otherwise, named by its full path through this folder of the case's (default "repository").
  const char* through = "repository";
  // Where the build folder stands when accepted, spelt without links, below the case's folder.
  const char* made = nullptr;
  // Refused for the clone's path (the folder named by `through`), not for the build folder's name.
  bool clone = false;
  // The name (or the clone's path below the case's folder) as the refusal shows it, its control
  // characters as \xHH, when that is not as given.
  const char* shown = nullptr;
};

const NamedFolderCase kNamedFolderCases[] = {
    {"a link to a folder holding another account's program", "to-theirs-program", false,
     "/programs/bin/standin-root is another account's"},
    {"the same link spelt with a slash", "to-theirs-program/", false,
     "/programs/bin/standin-root is another account's"},
    {"a link to a folder every account may write", "to-open", false,
     "/open is another account's or writable"},
    {"another account's link to a folder of root's", "theirs-to-roots", false,
     "/repository/theirs-to-roots is another account's; build in a folder no other account can change"},
    {"a folder of root's in another account's folder", "../theirs/build", false,
     "/theirs is another account's; build in a folder no other account can change"},
    {"a missing folder in another account's folder", "../theirs/missing", false,
     "/theirs is another account's; build in a folder no other account can change"},
    {"a folder named -x holding another account's program", "-x", false,
     "/repository/-x/bin/standin-root is another account's"},
    {"a folder named -x of root's", "-x-roots", false, nullptr, "0 755"},
    {"root's link to a folder of root's", "to-roots", false, nullptr, "0 755"},
    {"a folder named -", "-", false, nullptr, "0 755"},
    {"a missing folder in a sticky folder every account may write", "../sticky/missing", false, nullptr,
     "0 755"},
    {"a relative name of the script while CDPATH names another folder", "cdpath-build", false, nullptr,
     "0 755", true},
    {"missing folders in a sticky folder every account may write", "../sticky/made/missing", false, nullptr,
     "0 755"},
    {"an account's own folder holding a folder only it may open", "../own-private", true, nullptr},
    {"an account's own folder holding a folder it may search but not list", "../own-search-only", true,
     "it cannot be looked through whole"},
    {"the default folder of a clone reached through root's link, run there", "", false, nullptr, "0 755",
     false, "to-repository", "repository", "repository/build"},
    {"a relative folder of a clone reached through root's link, run there", "out/build", false, nullptr,
     "0 755", false, "to-repository", "repository", "repository/out/build"},
    {"the default folder of a clone whose script is named through root's link", "", false, nullptr, "0 755",
     false, nullptr, "to-repository", "repository/build"},
    {"a missing folder below root's link", "to-roots/missing", false, nullptr, "0 755", false, nullptr,
     "repository", "roots/missing"},
    {"missing folders below root's link to a sticky folder", "to-sticky/made/missing", false, nullptr,
     "0 755", false, nullptr, "repository", "sticky/made/missing"},
    {"the default folder of a clone reached through another account's link", "", false,
     "/theirs-to-repository is another account's", nullptr, false, "theirs-to-repository"},
    {"a missing folder below another account's link", "theirs-to-roots/missing", false,
     "/theirs-to-roots is another account's"},
    {"a missing folder after \"..\" after root's link", "to-roots/../missing", false,
     "\"..\" after the link"},
    {"a missing folder below root's link to a folder every account may write", "to-open/missing", false,
     "/open is writable by other accounts"},
    // cmake reads every "\" of its folders' names as "/", where the kernel reads it as a byte of
    // the name: it would build in a folder that was never judged.
    {"a name that holds a backslash", "back\\slash", false,
     "its name holds a backslash, which cmake reads as a slash"},
    {"root's link to a folder whose name holds a backslash", "to-backslashed", false,
     "the link @/repository/to-backslashed leads to a name with a backslash, which cmake reads as a slash"},
    // The byte of "\" as the second byte of a BIG5 character: in a BIG5 session, bash once split
    // the name wrongly there and judged (and made) a folder of another name.
    {"a name that holds a BIG5 character whose second byte is a backslash's, in another account's folder",
     "../sticky/\xb3\x5c/build", false, "its name holds a backslash, which cmake reads as a slash"},
    {"a clone whose path holds a backslash", "", false,
     "its path holds a backslash, which cmake reads as a slash", nullptr, false, nullptr, "a\\b/repository",
     nullptr, true},
    {"a clone reached through root's link whose name holds a backslash", "", false,
     "its path holds a backslash, which cmake reads as a slash", nullptr, false, nullptr, "to\\repository",
     nullptr, true},
    // Other bytes that cmake, ninja or protoc read otherwise than the kernel, each refused before
    // cmake runs. A trailing newline: a command substitution that respelt the judged name dropped
    // it, and cmake configured the other account's folder of the name without it (running the code
    // its cache named). A ";": cmake's own modules removed and wrote files in the folder named by
    // what comes before it. The others make the build fail, or work in a folder of another name.
    {.what = "a name that ends in a newline, beside another account's folder of the name without it",
     .name = "../sticky/theirs\n",
     .refused = "its name holds a control character (0x0a), which cmake and ninja may read as a line's end",
     .shown = "../sticky/theirs\\x0a"},
    {.what = "a name that holds a tab",
     .name = "tab\tbed",
     .refused = "its name holds a control character (0x09)",
     .shown = "tab\\x09bed"},
    {.what = "a name that holds a semicolon after another account's folder",
     .name = "../sticky/theirs;b",
     .refused = "its name holds a semicolon, which cmake reads as the separator of a list"},
    {.what = "a name that holds a \"#\"",
     .name = "hash#name",
     .refused = "its name holds a \"#\", which ninja reads"},
    {.what = "a name that holds a double quote",
     .name = "double\"quote",
     .refused = "its name holds a double quote"},
    {.what = "a name that holds a \">\"",
     .name = "greater>than",
     .refused = "its name holds a \">\", which cmake reads as part of a generator expression"},
    {.what = "a name that holds a \"]\"",
     .name = "bracket]name",
     .refused = "its name holds a \"]\", which cmake reads as part of a regular expression"},
    {.what = "a name that holds a \"|\"",
     .name = "pipe|name",
     .refused = "its name holds a \"|\", which ninja reads"},
    {.what = "a name that holds a colon",
     .name = "colon:name",
     .refused = "its name holds a colon, which protoc reads"},
    {.what = "a name that holds a variable's value",
     .name = "env$ENV{HOME}",
     .refused = "its name holds a \"$ENV{\", which cmake reads as the start of a variable's value"},
    {.what = "root's link to a name that ends in a newline, beside a folder of root's of the name without it",
     .name = "to-newline",
     .refused = "the link @/repository/to-newline leads to a name with a control character (0x0a)"},
    {.what = "a clone whose path holds a semicolon",
     .name = "",
     .refused = "its path holds a semicolon, which cmake reads as the separator of a list",
     .through = "x;y/repository",
     .clone = true},
    {.what = "a clone whose folder's name ends in a newline",
     .name = "",
     .refused = "its path holds a control character (0x0a)",
     .through = "repository\n",
     .clone = true,
     .shown = "repository\\x0a"},
};

void BuildFolderTest::judge_named_folder(const NamedFolderCase& c, const fs::path& place,
                                         const std::map<std::string, std::string>& session) {
  const fs::path repository = place / "repository";
  make_folder(place, 0755, 0);
  copy_scripts(repository);
  make_folder(place / "programs/bin", 0755, 0);
  std::ofstream(place / "programs/bin/standin-root") << "#!/bin/sh\n";
  ASSERT_EQ(::chown((place / "programs/bin/standin-root").c_str(), kNobody, kNobody), 0);
  fs::create_directory_symlink("../programs", repository / "to-theirs-program");
  make_folder(place / "open", 0777, 0);
  fs::create_directory_symlink(place / "open", repository / "to-open");
  make_folder(place / "roots", 0755, 0);
  fs::create_directory_symlink(place / "roots", repository / "to-roots");
  fs::create_directory_symlink(place / "roots", repository / "theirs-to-roots");
  ASSERT_EQ(::lchown((repository / "theirs-to-roots").c_str(), kNobody, kNobody), 0);
  fs::create_directory_symlink(repository, place / "to-repository");
  fs::create_directory_symlink(repository, place / "theirs-to-repository");
  ASSERT_EQ(::lchown((place / "theirs-to-repository").c_str(), kNobody, kNobody), 0);
  make_folder(place / "theirs/build", 0755, 0);
  ASSERT_EQ(::chown((place / "theirs").c_str(), kNobody, kNobody), 0);
  make_folder(repository / "-x/bin", 0755, 0);
  std::ofstream(repository / "-x/bin/standin-root") << "#!/bin/sh\n";
  ASSERT_EQ(::chown((repository / "-x/bin/standin-root").c_str(), kNobody, kNobody), 0);
  make_folder(repository / "-x-roots/bin", 0755, 0);
  make_folder(repository / "-x-roots", 0755, 0);
  make_folder(repository / "-", 0755, 0);
  make_folder(place / "decoy/scripts", 0755, 0);
  make_folder(place / "sticky", 01777, 0);
  fs::create_directory_symlink(place / "sticky", repository / "to-sticky");
  for (const auto& [folder, mode] : {std::pair{"own-private", 0000}, std::pair{"own-search-only", 0100}}) {
    make_folder(place / folder / "inside", static_cast<mode_t>(mode), kNobody);
    ASSERT_EQ(::chown((place / folder).c_str(), kNobody, kNobody), 0);
  }
  make_folder(place / "c\\d", 0755, 0);
  fs::create_directory_symlink(place / "c\\d", repository / "to-backslashed");
  make_folder(place / "sticky/\xb3\x5c/build", 0755, 0);
  ASSERT_EQ(::chown((place / "sticky/\xb3\x5c").c_str(), kNobody, kNobody), 0);
  make_folder(place / "a\\b", 0755, 0);
  copy_scripts(place / "a\\b/repository");
  fs::create_directory_symlink(repository, place / "to\\repository");
  make_folder(place / "sticky/theirs", 0755, kNobody);
  make_folder(place / "sticky/roots", 0755, 0);
  fs::create_directory_symlink(place / "sticky/roots\n", repository / "to-newline");
  make_folder(place / "x;y", 0755, 0);
  copy_scripts(place / "x;y/repository");
  copy_scripts(place / "repository\n");

  invocation how{.through = place / c.through};
  if (c.cdpath) how = {.from = repository, .cdpath = place / "decoy"};
  if (c.from != nullptr) how.from = place / c.from;
  if (c.as_nobody) how.account = how.group = kNobody;
  how.environment = session;
  const int status = build(how, c.name);
  const std::string& output = script_->output();
  if (c.refused == nullptr) {
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(fs::exists(cmake_folder()) && fs::equivalent(cmake_folder(), repository)) << output;
    const std::size_t argument = output.find("build folder argument: ");
    ASSERT_NE(argument, std::string::npos) << output;
    EXPECT_NE(output[argument + std::strlen("build folder argument: ")], '-')
        << "read as an option: " << output;
    if (c.at_cmake != nullptr) {
      EXPECT_NE(output.find("build folder at cmake: " + std::string(c.at_cmake) + "\n"), std::string::npos)
          << output;
    }
    if (c.made != nullptr) {
      EXPECT_TRUE(fs::is_directory(place / c.made)) << output;
    }
    return;
  }
  EXPECT_EQ(status, 1) << output;
  // The name, or the clone's path, as the refusal shows it.
  std::string shown = c.clone ? c.through : *c.name == '\0' ? "build" : c.name;
  if (c.shown != nullptr) shown = c.shown;
  const std::string line =
      c.clone ? "the clone " + (place / shown).string() + " " : "the build folder " + shown + " cannot be used: ";
  EXPECT_EQ(output.rfind(line, 0), 0u) << "not the script's own line: " << output;
  EXPECT_EQ(output.find('\n'), output.size() - 1) << "more than the script's one line: " << output;
  std::string refused = c.refused;
  if (refused.find('@') != std::string::npos) refused.replace(refused.find('@'), 1, place.string());
  EXPECT_NE(output.find(refused), std::string::npos) << output;
  EXPECT_EQ(output.find("cmake ran"), std::string::npos) << output;
}

// Each case in the session the tests run in.
TEST_F(BuildFolderTest, TheBuildFolderIsJudgedAsItsNameLeadsToIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  int n = 0;
  for (const auto& c : kNamedFolderCases) {
    SCOPED_TRACE(c.what);
    judge_named_folder(c, root_ / ("case-" + std::to_string(++n)), {});
  }
}

// The same cases, each judged alike in a session that speaks another language: there coreutils names
// an entry's type in that language ("Verzeichnis", "répertoire"), where the script once read the
// English words and found every folder on the way "not a folder". And in a session of another
// locale: in BIG5, bash once split a name wrongly after a character whose second byte is that of
// "\", and judged a folder of another name than the one the kernel and cmake reach.
TEST_F(BuildFolderTest, TheBuildFolderIsJudgedAlikeInEveryLanguage) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  std::string left_out;
  const std::vector<TranslatedSession> sessions = translated_sessions(root_ / "locales", left_out);
  if (!left_out.empty()) RecordProperty("left_out", left_out);
  int n = 0;
  for (const auto& session : sessions) {
    SCOPED_TRACE(session.what);
    for (const auto& c : kNamedFolderCases) {
      SCOPED_TRACE(c.what);
      judge_named_folder(c, root_ / ("case-" + std::to_string(++n)), session.environment);
    }
  }
}

// A folder of links to every program on this process's PATH but getfacl (the first of each name),
// for a PATH on which getfacl is missing.
void link_programs_but_getfacl(const fs::path& folder) {
  fs::create_directories(folder);
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path programs = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(programs, error)) {
      const fs::path link = folder / entry.path().filename();
      if (entry.path().filename() != "getfacl" && !fs::exists(fs::symlink_status(link)))
        fs::create_symlink(entry.path(), link);
    }
  }
}

// Without getfacl, which reads the ACLs, no build folder can be judged: the refusal names what is
// missing and what installs it, and nothing else (removing the folder would not help), whatever
// the folder's state, and nothing is made.
TEST_F(BuildFolderTest, AMissingGetfaclIsNamedWithWhatInstallsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the cases' folders are root's";
  const fs::path without_getfacl = root_ / "programs-but-getfacl";
  link_programs_but_getfacl(without_getfacl);
  ASSERT_FALSE(fs::exists(without_getfacl / "getfacl"));
  const struct {
    const char* what;
    bool build_folder_there;
    mode_t mode;  // the clone's
  } cases[] = {
      {"a clone with its build folder", true, 0755},
      {"a clone without its build folder", false, 0755},
      {"a clone its group may write, with its build folder", true, 0775},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path place = root_ / ("getfacl-case-" + std::to_string(++n));
    const fs::path repository = place / "repository";
    make_folder(place, 0755, 0);
    copy_scripts(repository);
    ASSERT_EQ(::chmod(repository.c_str(), c.mode), 0);
    if (c.build_folder_there) make_folder(repository / "build", 0755, 0);

    const int status = build(
        {.through = repository, .environment = {{"PATH", fakes_.string() + ":" + without_getfacl.string()}}},
        "");
    EXPECT_EQ(status, 1) << script_->output();
    EXPECT_EQ(
        script_->output(),
        "the build folder build cannot be used: getfacl is missing: scripts/install-deps installs it\n");
    EXPECT_EQ(fs::exists(repository / "build"), c.build_folder_there);
  }
}

// An account with a group of its own (as useradd makes them), and a group that lists it as its only
// member, made for one test and removed after it. Named after this process, so that tests running
// side by side never share one. Needs root.
class TemporaryAccount {
 public:
  TemporaryAccount() : name_("norvt" + std::to_string(::getpid())), listing_group_name_(name_ + "g") {
    remove();  // what a killed test of the same process id left
    if (run_command({"/usr/sbin/useradd", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin",
                     name_}) != 0 ||
        run_command({"/usr/sbin/groupadd", "--users", name_, listing_group_name_}) != 0)
      return;
    const passwd* account = ::getpwnam(name_.c_str());
    const group* listing = ::getgrnam(listing_group_name_.c_str());
    if (account == nullptr || listing == nullptr) return;
    uid_ = account->pw_uid;
    own_group_ = account->pw_gid;
    listing_group_ = listing->gr_gid;
    made_ = true;
  }
  ~TemporaryAccount() { remove(); }
  TemporaryAccount(const TemporaryAccount&) = delete;
  TemporaryAccount& operator=(const TemporaryAccount&) = delete;

  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t own_group() const { return own_group_; }
  const std::string& listing_group_name() const { return listing_group_name_; }
  gid_t listing_group() const { return listing_group_; }

 private:
  // The listing group goes first: userdel then removes the account's own group with it.
  void remove() {
    if (::getgrnam(listing_group_name_.c_str()) != nullptr)
      run_command({"/usr/sbin/groupdel", listing_group_name_}, false);
    if (::getpwnam(name_.c_str()) != nullptr) run_command({"/usr/sbin/userdel", name_}, false);
  }

  std::string name_;
  std::string listing_group_name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t own_group_ = 0;
  gid_t listing_group_ = 0;
};

// A folder its group may write is writable by another account only when that group holds one: a
// listed member, or an account whose primary group it is (root and the running account aside). So
// a clone made under umask 002 (its folders 0775) builds when it is root's in root's group, or an
// account's in its own group or in a group that lists only that account; the same clone in a group
// that holds another account is refused, as is one every account may write.
TEST_F(BuildFolderTest, AFolderItsGroupMayWriteIsJudgedByWhoIsInTheGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "making an account needs root";
  const TemporaryAccount account;
  ASSERT_TRUE(account.made());
  const group* nobody_group = ::getgrgid(kNobody);  // nobody's primary group
  ASSERT_NE(nobody_group, nullptr);
  const std::string held_by = " (its group ";
  const struct {
    const char* what;
    bool as_account;  // the clone is the account's and it runs the script; root's otherwise
    gid_t group;
    mode_t mode;
    // What follows "on the way to it, <clone> is writable by other accounts"; nothing when accepted.
    std::optional<std::string> refused;
  } cases[] = {
      {"root's clone in root's group", false, 0, 0775, std::nullopt},
      {"an account's clone in its own group", true, account.own_group(), 0775, std::nullopt},
      {"an account's clone in a group that lists only it", true, account.listing_group(), 0775, std::nullopt},
      {"root's clone in a group that lists an account", false, account.listing_group(), 0775,
       held_by + account.listing_group_name() + " holds the account " + account.name() + ")"},
      {"root's clone in an account's own group", false, account.own_group(), 0775,
       held_by + account.name() + " holds the account " + account.name() + ")"},
      {"an account's clone in the group of nobody", true, kNobody, 0775,
       held_by + nobody_group->gr_name + " holds the account "},
      {"root's clone every account may write", false, 0, 0777,
       "; build in a folder no other account can change"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path place = root_ / ("group-case-" + std::to_string(++n));
    const fs::path repository = place / "repository";
    make_folder(place, 0755, 0);
    copy_scripts(repository);
    const uid_t owner = c.as_account ? account.uid() : 0;
    for (const fs::path& folder : {repository, repository / "scripts"}) {
      ASSERT_EQ(::chown(folder.c_str(), owner, c.group), 0);
      ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    }

    const int status =
        build({.through = repository, .account = owner, .group = c.as_account ? account.own_group() : 0}, "");
    const std::string& output = script_->output();
    if (!c.refused) {
      EXPECT_EQ(status, 0) << output;
      EXPECT_TRUE(fs::exists(cmake_folder()) && fs::equivalent(cmake_folder(), repository)) << output;
      EXPECT_NE(output.find("build folder at cmake: " + std::to_string(owner) + " 755\n"), std::string::npos)
          << output;
      continue;
    }
    EXPECT_EQ(status, 1) << output;
    EXPECT_EQ(output.rfind("the build folder build cannot be used: on the way to it, " + repository.string() +
                               " is writable by other accounts" + *c.refused,
                           0),
              0u)
        << output;
    EXPECT_EQ(cmake_folder(), fs::path()) << output;
  }
}

// A group id that no group entry and no account has, for groups that a test makes up.
gid_t unused_group_id() {
  for (gid_t gid = 4711;; ++gid) {
    if (::getgrgid(gid) != nullptr) continue;
    bool primary = false;
    ::setpwent();
    while (const passwd* account = ::getpwent()) primary = primary || account->pw_gid == gid;
    ::endpwent();
    if (!primary) return gid;
  }
}

// A folder its group may write is refused when another account can write it by any route: an ACL, a
// second group entry of the same id, the group shadow file (a member, an administrator, a
// password), or a source of accounts that cannot be listed whole (where who is in the group cannot
// be told). A default ACL, which what is made in a folder gets whatever its mode, refuses the
// folder the build folder would be made in, and a folder in the build folder. Root's clone of each
// case is in a group made up for it, with its mode 0775 (made under umask 002), unless the case
// gives it an ACL; the script sees the case's group files and nsswitch.conf in place of the
// system's. A clone whose group holds no other account by any route, and one whose ACL lets nobody
// write through its mask, build.
TEST_F(BuildFolderTest, AFolderItsGroupMayWriteIsRefusedWhenAnotherAccountCanWriteItByAnyRoute) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace with an /etc of its own needs root";
  const gid_t made_up_group = unused_group_id();
  const std::string gid = std::to_string(made_up_group);
  const std::string nobody = ::getpwuid(kNobody)->pw_name;
  std::string system_groups;
  {
    std::ifstream in("/etc/group");
    ASSERT_TRUE(in.good());
    system_groups.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string nsswitch = "passwd: files systemd\ngroup: files systemd\ngshadow: files systemd\n";
  const std::string on_the_way = "on the way to it, ";
  const struct {
    const char* what;
    std::string groups;   // group entries added to the system's, their id the made-up one
    std::string shadow;   // the group shadow file (only these entries)
    std::string sources;  // nsswitch.conf
    // setfacl -m for the clone, which is then in root's group with mode 0755 (the ACL sets the
    // group bits to its mask); none when empty.
    std::string acl = {};
    bool default_acl_in_build_folder = false;
    // What follows "the build folder build cannot be used: " with "@" for the clone's path; nothing
    // when accepted.
    std::optional<std::string> refused = std::nullopt;
  } cases[] = {
      {"a group of its own", "norv-clone:x:" + gid + ":\n", "norv-clone:!::\n", nsswitch},
      {"a group whose members are root alone", "norv-clone:x:" + gid + ":root\n", "norv-clone:!::root\n",
       nsswitch},
      {"a second group entry of its id lists an account",
       "norv-first:x:" + gid + ":\nnorv-second:x:" + gid + ":" + nobody + "\n", "", nsswitch, "", false,
       on_the_way + "@ is writable by other accounts (its group norv-second holds the account " + nobody +
           ")"},
      {"the group shadow file alone lists an account", "norv-clone:x:" + gid + ":\n",
       "norv-clone:!::" + nobody + "\n", nsswitch, "", false,
       on_the_way + "@ is writable by other accounts (its group norv-clone holds the account " + nobody +
           ")"},
      {"the group shadow file names an administrator", "norv-clone:x:" + gid + ":\n",
       "norv-clone:!:" + nobody + ":\n", nsswitch, "", false,
       on_the_way + "@ is writable by other accounts (its group norv-clone holds the account " + nobody +
           ")"},
      {"a group with a password", "norv-clone:x:" + gid + ":\n", "norv-clone:$6$salt$hash::\n", nsswitch, "",
       false,
       on_the_way +
           "@ is writable by other accounts (its group norv-clone has a password, which lets in any account "
           "that knows it)"},
      {"groups may also come from a directory server", "norv-clone:x:" + gid + ":\n", "norv-clone:!::\n",
       "passwd: files\ngroup: files ldap\n", "", false,
       on_the_way + "@ is writable by other accounts (who is in its group " + gid +
           " cannot be told: accounts may come from ldap)"},
      {"accounts may also come from a directory server", "norv-clone:x:" + gid + ":\n", "norv-clone:!::\n",
       "passwd: files [NOTFOUND=return] sss # local first\ngroup: files\n", "", false,
       on_the_way + "@ is writable by other accounts (who is in its group " + gid +
           " cannot be told: accounts may come from sss)"},
      {"an ACL that lets another account write", "", "", nsswitch, "u:" + nobody + ":rwx", false,
       on_the_way + "@ is writable by other accounts (it has an ACL, which may let other accounts write it)"},
      {"an ACL whose mask lets no account it names write", "", "", nsswitch, "u:" + nobody + ":rwx,m::r-x"},
      {"a default ACL where the build folder is made", "", "", nsswitch, "d:u:" + nobody + ":rwx", false,
       on_the_way + "@ has a default ACL, which would pass to the folder made in it"},
      {"a default ACL in the build folder", "", "", nsswitch, "", true,
       "@/build/bin has a default ACL, which would give what the build makes in it to other accounts"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path place = root_ / ("route-case-" + std::to_string(++n));
    const fs::path repository = place / "repository";
    const fs::path etc = place / "etc-over/etc";
    make_folder(place, 0755, 0);
    copy_scripts(repository);
    make_folder(etc, 0755, 0);
    std::ofstream(etc / "group") << system_groups << c.groups;
    std::ofstream(etc / "nsswitch.conf") << c.sources;
    std::ofstream(etc / "gshadow") << c.shadow;
    ASSERT_EQ(::chmod((etc / "gshadow").c_str(), 0600), 0);
    const bool in_made_up_group = c.acl.empty() && !c.default_acl_in_build_folder;
    for (const fs::path& folder : {repository, repository / "scripts"}) {
      ASSERT_EQ(::chown(folder.c_str(), 0, in_made_up_group ? made_up_group : 0), 0);
      ASSERT_EQ(::chmod(folder.c_str(), in_made_up_group ? 0775 : 0755), 0);
    }
    if (!c.acl.empty()) {
      ASSERT_EQ(run_command({"/usr/bin/setfacl", "-m", c.acl, repository.string()}), 0);
    }
    if (c.default_acl_in_build_folder) {
      make_folder(repository / "build/bin", 0755, 0);
      ASSERT_EQ(run_command({"/usr/bin/setfacl", "-d", "-m", "u:" + nobody + ":rwx",
                             (repository / "build/bin").string()}),
                0);
    }

    const int status = build({.through = repository, .etc_over = place / "etc-over"}, "");
    const std::string& output = script_->output();
    if (!c.refused) {
      EXPECT_EQ(status, 0) << output;
      EXPECT_TRUE(fs::exists(cmake_folder()) && fs::equivalent(cmake_folder(), repository)) << output;
      EXPECT_NE(output.find("build folder at cmake: 0 755\n"), std::string::npos) << output;
      continue;
    }
    std::string refused = *c.refused;
    refused.replace(refused.find('@'), 1, repository.string());
    EXPECT_EQ(status, 1) << output;
    EXPECT_EQ(output.rfind("the build folder build cannot be used: " + refused + "; ", 0), 0u) << output;
    EXPECT_EQ(output.find('\n'), output.size() - 1) << "more than the script's one line: " << output;
    EXPECT_EQ(cmake_folder(), fs::path()) << output;
  }
}

}  // namespace
}  // namespace build_script_testing

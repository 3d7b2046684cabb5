// The exported functions as an outside host sees them: every test runs export-host as a child
// that loads libquillet2.so and calls the exports its command line names. No test process loads
// the library.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/application/product_configuration.h"
#include "config/feature_flags/features.h"
#include "installer/installer_test_support.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "platform/paths/paths.h"
#include "testing/folder_modes.h"
#include "testing/http_server/loopback_server.h"
#include "testing/waits.h"

extern char** environ;

namespace norv::installer::test {
namespace {

using testing_support::http::Answer;
using testing_support::http::LoopbackServer;

struct host_run {
  int exit_code = -1;
  int pid = 0;
  bool stopped = false;  // at a fault point armed with `stop`
  std::vector<nlohmann::json> lines;
  std::string errors;
};

class ExportedFunctionsTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    environment_["NORV_GEO_SERVICE_URL"] = server_.https_url("/");
    server_.set("/", Answer{.body = R"({"region":"DE"})"});
  }

  // Whether the host said that the logger set-up refused the log folder `folder`, naming the
  // object at fault and why ("<at_fault> is <why>").
  static bool log_folder_refused(const host_run& run, const std::string& folder, const std::string& at_fault,
                                 const std::string& why) {
    return run.errors.find("Log folder refused, nothing is logged to a file there: " + folder + " (" +
                           at_fault + " is " + why + ")") != std::string::npos;
  }

  // Runs export-host (`host`, default the built one) with the library and `calls`; waits for its
  // end within the generous limit, else kills it and fails. When the host stops (at a fault point
  // armed with `stop`), `meanwhile` runs with the host's process id and the host is continued.
  // The host runs in `working_folder_` when one is set.
  host_run run_host(const std::vector<std::string>& calls,
                    const std::filesystem::path& host = NORV_EXPORT_HOST,
                    const std::function<void(pid_t)>& meanwhile = {}) {
    const auto out = root_ / "host.out";
    const auto err = root_ / "host.err";
    std::vector<std::string> arguments = {host.string(), NORV_QUILLET2_LIBRARY};
    arguments.insert(arguments.end(), calls.begin(), calls.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment_) variables[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!working_folder_.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_folder_.c_str());
    host_run run;
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return run;
    run.pid = pid;
    int status = 0;
    const auto ended_or_stopped = [&] { return ::waitpid(pid, &status, WNOHANG | WUNTRACED) == pid; };
    bool ended = testing_support::WaitUntil(ended_or_stopped);
    if (ended && WIFSTOPPED(status)) {
      run.stopped = true;
      if (meanwhile) meanwhile(pid);
      ::kill(pid, SIGCONT);
      ended = testing_support::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "export-host did not end";
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream lines(out);
    for (std::string line; std::getline(lines, line);) run.lines.push_back(nlohmann::json::parse(line));
    std::ifstream errors(err);
    run.errors.assign(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>());
    return run;
  }

  std::filesystem::path data_root() const { return root_ / "ProgramData/NorvCorvidaPlus"; }

  LoopbackServer server_;
  std::map<std::string, std::string> environment_;
  std::filesystem::path working_folder_;
};

// "<%Y%m%dT%H%M%S>-norvcorvidaplus_installer-<pid>.log"
bool is_log_file_name(const std::string& name, int pid) {
  const std::string tail = "-norvcorvidaplus_installer-" + std::to_string(pid) + ".log";
  if (name.size() != 15 + tail.size() || name.compare(15, tail.size(), tail) != 0) return false;
  for (std::size_t i = 0; i < 15; ++i)
    if (i == 8 ? name[i] != 'T' : !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

TEST_F(ExportedFunctionsTest, TheLoggerWritesOneFileInTheFolderAndASecondSetUpAnswersEmpty) {
  const auto folder = root_ / "Logs";
  std::filesystem::create_directories(folder);
  const auto run = run_host({"initialize_installer_logger=" + folder.string(),
                             "initialize_installer_logger=" + folder.string(), "get_uninstall_temp_folder"});
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[0]["result"], folder.string());
  EXPECT_EQ(run.lines[1]["result"], "");
  EXPECT_NE(run.lines[2]["result"], "");  // the host lives on

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(is_log_file_name(files[0].filename().string(), run.pid)) << files[0];
  std::ifstream in(files[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("initialize_installer_logger failed: Singleton instance already created."),
            std::string::npos)
      << text;
}

// The host's log folder is judged whole, from "/" down: below a folder that others may write,
// another account could move it aside and read or redirect the log. No log file is written there,
// and the refusal names the folder at fault.
TEST_F(ExportedFunctionsTest, ALogFolderBelowAFolderOthersMayWriteIsRefused) {
  const auto open = root_ / "open";
  std::filesystem::create_directory(open);
  std::filesystem::permissions(open, std::filesystem::perms(0777));
  std::filesystem::create_directory(open / "Logs");
  // A folder that is there, and one the set-up makes.
  for (const auto& folder : {open / "Logs", open / "made/Logs"}) {
    SCOPED_TRACE(folder.string());
    const auto run =
        run_host({"initialize_installer_logger=" + folder.string(), "get_uninstall_temp_folder"});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0]["result"], "") << "the set-up failed";
    EXPECT_NE(run.lines[1]["result"], "");  // the host lives on
    EXPECT_TRUE(log_folder_refused(run, folder.string(), open.string(), "writable by other accounts"))
        << run.errors;
    EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder));
  }
}

// Another account's log folder is that account's to read and fill, whatever its mode: whether it
// stood there at the start or that account made it while the set-up made it (between the walk
// that found it missing and the mkdir, where the set-up stops at the fault point), the answer is
// empty and the refusal names it. Nothing is written there.
TEST_F(ExportedFunctionsTest, AnotherAccountsLogFolderIsRefusedWithAnEmptyAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  constexpr uid_t kNobody = 65534;
  const auto give_to_nobody = [](const std::filesystem::path& folder, mode_t mode) {
    std::filesystem::create_directory(folder);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    EXPECT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  };
  const struct {
    const char* what;
    mode_t mode;
    bool made_meanwhile;  // else there at the start
  } cases[] = {
      {"another account's folder, 0755", 0755, false},
      {"another account's folder, 0777", 0777, false},
      {"made by another account while the set-up makes it", 0755, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = root_ / ("Logs-" + std::to_string(++n));
    std::function<void(pid_t)> meanwhile;
    if (c.made_meanwhile) {
      root_.write_file(".system/faults.json", R"({"folder.create": {"match": ")" + folder.string() +
                                                  R"(", "times": 1, "stop": true}})");
      meanwhile = [&](pid_t) { give_to_nobody(folder, c.mode); };
    } else {
      give_to_nobody(folder, c.mode);
    }
    const auto run = run_host({"initialize_installer_logger=" + folder.string(), "get_uninstall_temp_folder"},
                              NORV_EXPORT_HOST, meanwhile);
    std::filesystem::remove(root_ / ".system/faults.json");
    EXPECT_EQ(run.stopped, c.made_meanwhile);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0]["result"], "") << "a refused folder answered as the log folder";
    EXPECT_NE(run.lines[1]["result"], "");  // the host lives on
    EXPECT_TRUE(log_folder_refused(run, folder.string(), folder.string(), "owned by another account"))
        << run.errors;
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "something was written in another account's folder";
  }
}

// The log files directly in `folder` whose names are those of the host `pid`.
std::vector<std::filesystem::path> log_files_in(const std::filesystem::path& folder, int pid) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (is_log_file_name(entry.path().filename().string(), pid)) files.push_back(entry.path());
  return files;
}

// A log folder that other accounts may write is theirs too, whoever owns it and sticky or not (as
// /tmp is): they may have made files at the log's next names and hold them open. It is refused as
// another account's folder is: an empty answer, the refusal naming it, its mode as it was (a
// shared folder is never closed to the other accounts) and nothing written there.
TEST_F(ExportedFunctionsTest, ALogFolderOthersMayWriteIsRefusedAndKeepsItsMode) {
  for (const mode_t mode : {01777, 0777, 0775}) {
    SCOPED_TRACE(::testing::Message() << "mode " << std::oct << mode);
    const auto folder = root_ / ("Shared-" + std::to_string(mode));
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    const auto run =
        run_host({"initialize_installer_logger=" + folder.string(), "get_uninstall_temp_folder"});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0]["result"], "") << "a shared folder answered as the log folder";
    EXPECT_NE(run.lines[1]["result"], "");  // the host lives on
    EXPECT_TRUE(log_folder_refused(run, folder.string(), folder.string(), "writable by other accounts"))
        << run.errors;
    EXPECT_EQ(testing_support::mode_bits(folder), static_cast<int>(mode));
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "something was written in a shared folder";
  }
}

// This account's own log folders are used and come out owner-only: one that is missing (made, the
// folders above it 0755), one at 0700 or 0755, one named relative to the host's working folder,
// and one its own link names. The link is followed, judged as the folder it names, and kept: the
// log goes to that folder.
TEST_F(ExportedFunctionsTest, OwnLogFoldersAreUsedAndComeOutOwnerOnly) {
  const auto own = root_ / "own";
  for (const auto& [name, mode] :
       {std::pair{"0700", 0700}, std::pair{"0755", 0755}, std::pair{"target", 0755}}) {
    std::filesystem::create_directories(own / name);
    ASSERT_EQ(::chmod((own / name).c_str(), static_cast<mode_t>(mode)), 0);
  }
  std::filesystem::create_directory_symlink(own / "target", own / "link");
  working_folder_ = own;
  const struct {
    const char* what;
    std::string given;
    const char* holds;  // the folder below `own` that gets the log
  } cases[] = {
      {"missing", (own / "made/Logs").string(), "made/Logs"},
      {"0700", (own / "0700").string(), "0700"},
      {"0755", (own / "0755").string(), "0755"},
      {"a relative name", "relative/Logs", "relative/Logs"},
      {"its own link", (own / "link").string(), "target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = run_host({"initialize_installer_logger=" + c.given});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0]["result"], c.given) << run.errors;
    ASSERT_TRUE(std::filesystem::is_directory(own / c.holds));
    EXPECT_EQ(log_files_in(own / c.holds, run.pid).size(), 1u);
    EXPECT_EQ(testing_support::mode_bits(own / c.holds), 0700);
    EXPECT_TRUE(std::filesystem::is_symlink(own / "link")) << "the link at the log folder's name was removed";
  }
  EXPECT_EQ(testing_support::mode_bits(own / "made"), 0755);
  EXPECT_EQ(testing_support::mode_bits(own / "relative"), 0755);
}

// The log file is made new: a file that stands at the log's name is never opened. Here another
// account made empty files at the names of the coming seconds (the name is the second and the
// process id) while it could (the folder was open to it), to read what root logs into them; root
// has since closed the folder (made between the walk that found it missing and the mkdir, where
// the set-up stops at the fault point). The set-up is refused with an empty answer, the refusal
// naming the file at the log's name, and the planted files stay empty.
TEST_F(ExportedFunctionsTest, TheLogFileIsMadeNewNeverAFileThatStandsAtItsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  constexpr uid_t kNobody = 65534;
  const auto folder = root_ / "Logs";
  root_.write_file(".system/faults.json",
                   R"({"folder.create": {"match": ")" + folder.string() + R"(", "times": 1, "stop": true}})");
  std::vector<std::filesystem::path> planted;
  const auto plant = [&](pid_t pid) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::time_t now = std::time(nullptr);
    for (std::time_t second = now - 1; second <= now + 60; ++second) {
      std::tm utc{};
      ::gmtime_r(&second, &utc);
      char stamp[16];
      std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
      const auto file =
          folder / (std::string(stamp) + "-norvcorvidaplus_installer-" + std::to_string(pid) + ".log");
      std::ofstream{file};
      ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
      ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
      planted.push_back(file);
    }
  };
  const auto run = run_host({"initialize_installer_logger=" + folder.string()}, NORV_EXPORT_HOST, plant);
  ASSERT_TRUE(run.stopped);
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0]["result"], "")
      << "answered with a log folder whose log went into another account's file";
  const auto named = [&](const std::filesystem::path& file) {
    return log_folder_refused(run, folder.string(), file.string(),
                              "already there: the log file is made new, never opened");
  };
  EXPECT_TRUE(std::any_of(planted.begin(), planted.end(), named)) << run.errors;
  for (const auto& file : planted) {
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_size, 0) << file << " was written into";
    EXPECT_EQ(info.st_uid, kNobody) << file;
  }
  EXPECT_EQ(static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                   std::filesystem::directory_iterator())),
            planted.size());
}

// A name with ".." is refused before anything is made, changed or written. Its text with ".."
// taken away names one folder; the kernel takes ".." from wherever the name has led, through any
// link before it: through another account's link `nlink` in a sticky folder, "nlink/../own3" is
// own3 in that account's folder, and "nlink/../own4/data" reaches, through that account's link
// own4, a folder of root's. A plain-looking climb, absolute or relative, is refused all the same.
TEST_F(ExportedFunctionsTest, ALogFolderNamedWithDotDotIsRefusedBeforeAnythingIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving links to another account needs root";
  constexpr uid_t kNobody = 65534;
  const auto tree = root_ / "tree";
  const auto sticky = tree / "sticky";
  const auto nobodys = sticky / "nobodys";
  for (const auto& folder : {nobodys / "inner", tree / "roots/data", tree / "plain/x"})
    std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  for (const auto& folder : {nobodys, nobodys / "inner"})
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  std::filesystem::create_directory_symlink(nobodys / "inner", sticky / "nlink");
  std::filesystem::create_directory_symlink(tree / "roots", nobodys / "own4");
  for (const auto& link : {sticky / "nlink", nobodys / "own4"})
    ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
  working_folder_ = tree / "plain";
  const auto before = testing_support::entries_below(tree);
  for (const std::string& given :
       {(sticky / "nlink/../own3/logs").string(), (sticky / "nlink/../own4/data").string(),
        (tree / "plain/x/../Logs").string(), std::string("x/../Logs")}) {
    SCOPED_TRACE(given);
    const auto run = run_host({"initialize_installer_logger=" + given});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0]["result"], "");
    EXPECT_TRUE(log_folder_refused(run, given, given, "a name with \"..\" elements")) << run.errors;
    EXPECT_EQ(testing_support::entries_below(tree), before) << "something was made or changed";
  }
}

TEST_F(ExportedFunctionsTest, WithoutAFolderTheLoggerFollowsTheLoggingFlag) {
  auto run = run_host({"initialize_installer_logger="});
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(run.lines.at(0)["result"], "");

  root_.write_file("ProgramData/NorvCorvidaPlus/features_cache.json",
                   R"({"featureFlags": ["logging_enabled"]})");
  run = run_host({"initialize_installer_logger="});
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  const std::string folder = run.lines.at(0)["result"];
  EXPECT_EQ(std::filesystem::path(folder).filename(),
            "com.norv." + norv::paths::product_name() + ".installer.logs")
      << folder;
}

TEST_F(ExportedFunctionsTest, TheRegionComesFromThePresentFlagElseFromTheService) {
  // A copy of the host whose folder carries the flag switched off.
  const auto host = root_ / "host/export-host";
  std::filesystem::create_directories(host.parent_path());
  std::filesystem::copy_file(NORV_EXPORT_HOST, host);
  root_.write_file("host/norv_features.cfg", "pipl_cn_enabled = false\n");
  std::filesystem::permissions(host.parent_path() / "norv_features.cfg", std::filesystem::perms(0644));

  auto run = run_host({"initialize_installer_logger=", "get_geographic_location"}, host);
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(run.lines.at(1)["result"], "US");

  root_.write_file("ProgramData/NorvCorvidaPlus/features_cache.json",
                   R"({"featureFlags": ["pipl_cn_enabled"]})");
  run = run_host({"initialize_installer_logger=", "get_geographic_location"});
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(run.lines.at(1)["result"], "CN");
  EXPECT_TRUE(server_.requests().empty());

  std::filesystem::remove(data_root() / "features_cache.json");
  run = run_host({"initialize_installer_logger=", "get_geographic_location"});
  EXPECT_EQ(run.lines.at(1)["result"], "DE");
  EXPECT_EQ(server_.requests().size(), 1u);

  run = run_host({"get_geographic_location"});  // no flag store at all
  EXPECT_EQ(run.lines.at(0)["result"], "DE");
  EXPECT_EQ(server_.requests().size(), 2u);
}

bool is_temp_folder_name(const std::string& name) {
  if (name.size() != 24) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool dash = i % 5 == 4;
    const char c = name[i];
    if (dash ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

TEST_F(ExportedFunctionsTest, EachUninstallFolderIsNewAndOwnerOnly) {
  const auto run = run_host({"get_uninstall_temp_folder", "get_uninstall_temp_folder"});
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  const std::string first = run.lines.at(0)["result"];
  const std::string second = run.lines.at(1)["result"];
  EXPECT_NE(first, second);
  for (const auto& folder : {first, second}) {
    EXPECT_TRUE(is_temp_folder_name(std::filesystem::path(folder).filename().string())) << folder;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0700));
    std::filesystem::remove_all(folder);
  }
}

TEST_F(ExportedFunctionsTest, PreparingTheUpdaterFolderEmptiesItAndRemovesALinkInItsPlace) {
  root_.write_file("ProgramData/NorvCorvidaPlus/installation.json", "{}");
  auto run = run_host({"prepare_updater_folder"});
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(run.lines.at(0)["result"], true);
  EXPECT_TRUE(std::filesystem::is_directory(data_root()));
  EXPECT_FALSE(std::filesystem::exists(data_root() / "installation.json"));
  EXPECT_EQ(std::filesystem::status(data_root()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));

  const auto target = root_.write_file("Elsewhere/keep.txt", "kept").parent_path();
  std::filesystem::remove_all(data_root());
  std::filesystem::create_directory_symlink(target, data_root());
  run = run_host({"prepare_updater_folder"});
  EXPECT_EQ(run.lines.at(0)["result"], true);
  EXPECT_FALSE(std::filesystem::is_symlink(data_root()));
  EXPECT_TRUE(std::filesystem::is_directory(data_root()));
  EXPECT_EQ(root_.read_file("Elsewhere/keep.txt"), "kept");
}

TEST_F(ExportedFunctionsTest, BothLaunchExportsStartTheNextBuildsInstallerWithoutAuto) {
  const auto depot_folder = data_root() / "depots/norvcorvidaplus";
  tool(depot_folder / "setup.exe", signer::other_publisher);
  root_.write_file(
      depot_folder / "manifest.json",
      R"({"installer": {"installer": {"executable": "{depot}/setup.exe", "arguments": ["/S"]}}})");
  {
    norv::util::feature_flags::features::create_if_absent();
    norv::protocol::updates::Depository next;
    next.set_build_id("101");
    auto* depot = next.add_depots();
    depot->set_name("norvcorvidaplus");
    depot->set_state(norv::protocol::updates::Depot::PRESENT);
    depot->set_local_folder(depot_folder.string());
    depot->add_files("manifest.json");
    auto storage = std::make_shared<norv::pipeline::pipeline_file_storage>(
        norv::configuration::application::make_pipeline_configuration());
    storage->prepare();
    storage->store_next_depository(next);
    norv::util::feature_flags::features::destroy();
  }
  const auto run = run_host({"launch_updater_install", "launch_updater_install_with_argument=-silent",
                             "launch_updater_install_with_argument"});
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  ASSERT_EQ(run.lines.size(), 3u);
  for (const auto& line : run.lines) EXPECT_EQ(line["result"], true) << line;

  ASSERT_TRUE(testing_support::WaitUntil([&] { return root_.journal("setup.exe").size() == 3; }));
  std::vector<std::vector<std::string>> started;
  for (const auto& line : root_.journal("setup.exe")) started.push_back(line["argv"]);
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"/S"}, {"/S"}, {"/S", "-silent"}}));
}

TEST_F(ExportedFunctionsTest, ALaunchWithoutAPipelineAnswersFalseAndTheHostLivesOn) {
  // A file in place of ProgramData: the pipeline's data folder cannot be made, so no pipeline can
  // be built.
  std::filesystem::remove_all(root_ / "ProgramData");
  root_.write_file("ProgramData", "not a folder");
  const auto folder = root_ / "Logs";
  std::filesystem::create_directories(folder);
  const auto run = run_host({"initialize_installer_logger=" + folder.string(), "launch_updater_install",
                             "launch_updater_install_with_argument=-silent", "get_uninstall_temp_folder"});
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(run.lines[1]["result"], false);
  EXPECT_EQ(run.lines[2]["result"], false);
  EXPECT_NE(run.lines[3]["result"], "");

  const auto file = std::filesystem::directory_iterator(folder)->path();
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("launch_updater_install failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("launch_updater_install_with_argument failed: "), std::string::npos) << text;
}

}  // namespace
}  // namespace norv::installer::test

// The code files a process writes as it ends (standins/exit_code.h), in a folder another account
// owns: that account may have put a link at the file's name, or at the names a writer could use
// beside it, each pointing at a file of root's.

#include "standins/exit_code.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "standins/replace_file.h"
#include "standins/unique_fd.h"
#include "testing/temp_system_root.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::string content_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

// Sets an environment variable for one test (no thread runs meanwhile).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* previous = std::getenv(name)) previous_ = previous;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (previous_.empty())
      ::unsetenv(name_);
    else
      ::setenv(name_, previous_.c_str(), 1);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::string previous_;
};

class ExitCodeFileTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    // The folder of the code file is another account's, not sticky: its links are followed.
    folder_ = root_ / "nobodys";
    fs::create_directory(folder_);
    ASSERT_EQ(::chown(folder_.c_str(), kNobody, kNobody), 0);
    secret_ = root_.write_file("secret", "root's alone\n");
    fs::permissions(secret_, fs::perms(0600));
  }

  // A link owned by `nobody` at `name` in the folder, to the secret file.
  void plant_link(const std::string& name) const {
    fs::create_symlink(secret_, folder_ / name);
    ASSERT_EQ(::lchown((folder_ / name).c_str(), kNobody, kNobody), 0);
  }

  std::set<std::string> names_in_folder() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.insert(entry.path().filename().string());
    return names;
  }

  fs::path folder_;
  fs::path secret_;
};

TEST_F(ExitCodeFileTest, LinksAtTheFileAndBesideItAreReplacedOrPassedByNeverWrittenThrough) {
  const struct {
    const char* variable;
    int (*record)(std::uint32_t);
  } writers[] = {
      {"QUILLET2_RESULT_FILE", standins::record_program_result},
      {"NORV_EXIT_CODE_FILE", standins::record_exit_code},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.variable);
    const fs::path file = folder_ / "result";
    // The names a writer might take: the file's own, and those made of it and this process's id.
    const std::string pid = std::to_string(::getpid());
    const std::set<std::string> planted = {"result",
                                           "result.tmp" + pid,
                                           "result.tmp",
                                           ".result.tmp" + pid,
                                           "result." + pid + ".tmp",
                                           ".result." + pid + ".tmp"};
    for (const auto& name : planted) plant_link(name);

    const ScopedVariable variable(writer.variable, file.string());
    EXPECT_EQ(writer.record(0x80070002u), 0x02);

    EXPECT_EQ(content_of(secret_), "root's alone\n");
    EXPECT_EQ(mode_of(secret_) & 07777, 0600u);
    ASSERT_TRUE(S_ISREG(mode_of(file))) << "the link at the name is replaced, not written through";
    EXPECT_EQ(content_of(file), "2147942402\n");
    EXPECT_EQ(mode_of(file) & 07777, 0644u);
    EXPECT_EQ(names_in_folder(), planted) << "nothing is left beside the file";
    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove(entry.path());
  }
}

// The writer itself: what stands at the name is replaced whole, with exactly the mode asked for,
// whatever the umask; a name that is not a single name is refused.
TEST_F(ExitCodeFileTest, AFileIsPutInPlaceWholeWithItsModeWhateverTheUmask) {
  const standins::unique_fd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  root_.write_file("nobodys/kept.txt", "a longer old content");
  fs::permissions(folder_ / "kept.txt", fs::perms(0666));
  const struct {
    const char* name;
    mode_t umask;
    mode_t mode;
  } cases[] = {{"new.txt", 0022, 0644}, {"kept.txt", 0077, 0640}, {"wide.txt", 0000, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mode_t saved = ::umask(c.umask);
    const int error = standins::replace_file_at(folder.get(), c.name, "new", c.mode);
    ::umask(saved);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(content_of(folder_ / c.name), "new");
    EXPECT_EQ(mode_of(folder_ / c.name) & 07777, c.mode);
  }
  for (const char* name : {"", ".", "..", "a/b"})
    EXPECT_EQ(standins::replace_file_at(folder.get(), name, "x", 0644), EINVAL) << name;
  EXPECT_EQ(names_in_folder(), (std::set<std::string>{"kept.txt", "new.txt", "wide.txt"}));
}

}  // namespace

#include "foundation/filesystem/operations.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/filesystem/descriptor_path.h"
#include "foundation/filesystem/directory_iterator.h"
#include "standins/current_account.h"
#include "testing/folder_modes.h"
#include "testing/temp_system_root.h"
#include "testing/without_proc.h"
#include "win/known_folders.h"

// A test seam in the C library's place: fclose fails, after closing, for the one file named by
// FailingClose, as a file system that reports a delayed write error at close does. Every other
// call goes to the real function (the sanitizers' or the C library's).
// Plain storage: fclose may still be called while static objects are destroyed at exit.
namespace {
std::mutex failing_close_mutex;
char failing_close_path[4096];  // guarded by failing_close_mutex; empty when none fails
}  // namespace

extern "C" int fclose(FILE* stream) {
  static const auto real = reinterpret_cast<int (*)(FILE*)>(::dlsym(RTLD_NEXT, "fclose"));
  bool fail = false;
  {
    std::lock_guard lock(failing_close_mutex);
    if (failing_close_path[0] != '\0') {
      char opened[sizeof failing_close_path] = {};
      const std::string link = "/proc/self/fd/" + std::to_string(::fileno(stream));
      const ssize_t length = ::readlink(link.c_str(), opened, sizeof opened - 1);
      fail = length > 0 && std::strcmp(opened, failing_close_path) == 0;
    }
  }
  const int result = real(stream);
  if (!fail) return result;
  errno = EIO;
  return EOF;
}

namespace norv::filesystem {
namespace {

class FailingClose {
 public:
  explicit FailingClose(const std::string& path) {
    std::lock_guard lock(failing_close_mutex);
    path.copy(failing_close_path, sizeof failing_close_path - 1);
  }
  ~FailingClose() {
    std::lock_guard lock(failing_close_mutex);
    std::memset(failing_close_path, 0, sizeof failing_close_path);
  }
  FailingClose(const FailingClose&) = delete;
  FailingClose& operator=(const FailingClose&) = delete;
};

class OperationsTest : public testing_support::SystemRootTest {
 protected:
  path at(const std::string& relative) const { return path((root_.path() / relative).string()); }
  path write(const std::string& relative, const std::string& content) const {
    return path(root_.write_file(relative, content).string());
  }
};

TEST_F(OperationsTest, MissingObjectsAreNoErrorWhereTheFormsSaySo) {
  const path missing = at("missing/file.txt");
  std::error_code ec = std::make_error_code(std::errc::io_error);
  EXPECT_FALSE(exists(missing));
  EXPECT_FALSE(exists(missing, ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(remove(missing, ec));
  EXPECT_FALSE(ec);
  EXPECT_NO_THROW(remove(missing));
  EXPECT_FALSE(is_directory(missing));
  EXPECT_FALSE(is_regular_file(missing));
  EXPECT_FALSE(is_symlink(missing));
  EXPECT_EQ(status(missing).type, file_type::not_found);
  // The error-code forms of the type queries report the missing object.
  EXPECT_FALSE(is_directory(missing, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(is_regular_file(missing, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(is_symlink(missing, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(OperationsTest, ThrowingFormsRaiseOurErrorNamingTheOperation) {
  const path missing = at("missing.txt");
  struct Case {
    const char* operation;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"file_size", [&] { file_size(missing); }},
      {"last_write_time", [&] { last_write_time(missing); }},
      {"rename", [&] { rename(missing, at("other.txt")); }},
      {"canonical", [&] { canonical(missing); }},
      {"create_directories", [&] { create_directories(path(write("file", "x").string() + "/sub")); }},
      {"directory_iterator", [&] { directory_iterator{missing}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const filesystem_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.operation), std::string::npos) << error.what();
      EXPECT_TRUE(error.code());
      EXPECT_FALSE(error.path1().empty());
    }
  }
}

TEST_F(OperationsTest, TypeQueriesAndStatus) {
  const path file = write("d/f.txt", "abc");
  const path folder = at("d");
  std::error_code ec;
  EXPECT_TRUE(is_regular_file(file));
  EXPECT_TRUE(is_directory(folder, ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(file_size(file), 3u);
  EXPECT_EQ(status(file).type, file_type::regular);
  EXPECT_EQ(status(folder).type, file_type::directory);
  ::chmod(file.string().c_str(), 0640);
  EXPECT_EQ(status(file).permissions, static_cast<perms>(0640));

  const path link = at("d/link");
  create_symlink(file, link, ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(is_symlink(link));
  EXPECT_TRUE(is_regular_file(link));  // followed
  EXPECT_TRUE(is_reparse_point(link));
  EXPECT_FALSE(is_reparse_point(file));
  EXPECT_EQ(status(link).type, file_type::junction);
  EXPECT_EQ(status(link).permissions, perms::unknown);
  EXPECT_EQ(read_symlink(link, ec), file);
  create_symlink(path("..//d///f.txt"), at("d/relative"), ec);
  EXPECT_EQ(read_symlink(at("d/relative"), ec).string(), "../d/f.txt");

  EXPECT_FALSE(is_empty(folder, ec));
  EXPECT_TRUE(is_empty(write("empty.txt", ""), ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(is_empty(at("nothing"), ec));
  EXPECT_TRUE(ec);
  EXPECT_GT(available_space(folder, ec), 0u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(available_space(at("nothing/here"), ec), ~std::uint64_t{0});
  EXPECT_TRUE(ec);
}

TEST_F(OperationsTest, CreateRemoveAndRename) {
  std::error_code ec;
  EXPECT_TRUE(create_directories(at("a/b/c")));
  EXPECT_FALSE(create_directories(at("a/b/c"), ec));
  EXPECT_FALSE(ec);
  const path from = write("a/from.txt", "new");
  const path to = write("a/to.txt", "old");
  rename(from, to);
  EXPECT_FALSE(exists(from));
  EXPECT_EQ(read_file(to), "new");
  EXPECT_TRUE(remove(to, ec));
  EXPECT_FALSE(exists(to));
}

// A fresh folder on another file system than `beside` (tmpfs at /dev/shm, typically), removed
// afterwards; empty when this machine offers none we may write to.
class OtherVolumeFolder {
 public:
  explicit OtherVolumeFolder(const std::filesystem::path& beside) {
    struct stat here {};
    if (::stat(beside.c_str(), &here) != 0) return;
    const std::string run_user = "/run/user/" + std::to_string(::getuid());
    for (const std::string& candidate :
         {std::string("/dev/shm"), run_user, std::string("/var/tmp"), std::string("/tmp")}) {
      struct stat there {};
      if (::stat(candidate.c_str(), &there) != 0 || there.st_dev == here.st_dev) continue;
      std::string model = candidate + "/norv-volume-XXXXXX";
      if (::mkdtemp(model.data()) != nullptr) {
        folder_ = model;
        return;
      }
    }
  }
  ~OtherVolumeFolder() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  OtherVolumeFolder(const OtherVolumeFolder&) = delete;
  OtherVolumeFolder& operator=(const OtherVolumeFolder&) = delete;

  bool empty() const { return folder_.empty(); }
  path operator/(const std::string& relative) const { return path((folder_ / relative).string()); }

 private:
  std::filesystem::path folder_;
};

// A move to another volume copies and then deletes: files keep content and mode, trees keep their
// links as links, an existing target file is replaced, and a refused move leaves the source whole.
TEST_F(OperationsTest, RenameToAnotherVolumeCopiesThenDeletes) {
  const OtherVolumeFolder other(root_.path());
  if (other.empty()) GTEST_SKIP() << "no second writable file system on this machine";

  const path file = write("move/file.txt", "content");
  ASSERT_EQ(::chmod(file.string().c_str(), 0640), 0);
  ASSERT_TRUE(write_file(other / "file.txt", "old"));
  rename(file, other / "file.txt");
  EXPECT_FALSE(exists(file));
  EXPECT_EQ(read_file(other / "file.txt"), "content");
  EXPECT_EQ(status(other / "file.txt").permissions, static_cast<perms>(0640));

  std::error_code ec;
  write("move/tree/a.txt", "a");
  write("move/tree/sub/b.txt", "b");
  create_symlink(path("a.txt"), at("move/tree/link"), ec);
  ASSERT_FALSE(ec);
  rename(at("move/tree"), other / "tree", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(exists(at("move/tree")));
  EXPECT_EQ(read_file(other / "tree/a.txt"), "a");
  EXPECT_EQ(read_file(other / "tree/sub/b.txt"), "b");
  EXPECT_TRUE(is_symlink(other / "tree/link"));
  EXPECT_EQ(read_symlink(other / "tree/link", ec).string(), "a.txt");

  create_symlink(at("nowhere"), at("move/dangling"), ec);
  rename(at("move/dangling"), other / "dangling", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(is_symlink(at("move/dangling"), ec));
  EXPECT_EQ(read_symlink(other / "dangling", ec), at("nowhere"));

  // Refused as a plain rename would be: a folder onto a folder that holds something.
  write("move/full/x.txt", "x");
  ASSERT_TRUE(write_file(other / "full/y.txt", "y"));
  rename(at("move/full"), other / "full", ec);
  EXPECT_EQ(ec, std::errc::directory_not_empty);
  EXPECT_EQ(read_file(at("move/full/x.txt")), "x");
  EXPECT_EQ(read_file(other / "full/y.txt"), "y");
  EXPECT_THROW(rename(at("move/full"), other / "full"), filesystem_error);

  // Nothing but the moved objects is left in the target folder.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator((other / "").native()))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"file.txt", "tree", "dangling", "full"}));
}

TEST_F(OperationsTest, CopyFileHonoursTheExistingTargetOptions) {
  const path from = write("from", "new");
  const path to = write("to", "old");
  std::error_code ec;
  copy_file(from, to, copy_options::none, ec);
  EXPECT_EQ(ec, std::errc::file_exists);
  copy_file(from, to, copy_options::skip_existing, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(read_file(to), "old");
  copy_file(from, to, copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(read_file(to), "new");

  // Other targets answer as the standard library's copy does; a new file has the source's mode.
  ASSERT_EQ(::mkdir(at("folder").string().c_str(), 0755), 0);
  copy_file(from, at("folder"), copy_options::none, ec);
  EXPECT_EQ(ec, std::errc::not_supported);
  create_symlink(at("nowhere"), at("dangling"), ec);
  ASSERT_FALSE(ec);
  copy_file(from, at("dangling"), copy_options::none, ec);
  EXPECT_EQ(ec, std::errc::file_exists);
  ::chmod(from.string().c_str(), 0640);
  copy_file(from, at("fresh"), copy_options::none, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(read_file(at("fresh")), "new");
  struct stat fresh {};
  ASSERT_EQ(::stat(at("fresh").string().c_str(), &fresh), 0);
  EXPECT_EQ(fresh.st_mode & 07777, 0640u);
}

// A copy with a mode appears with exactly that mode, whatever the source's and the umask; like the
// plain copy it never replaces a target.
TEST_F(OperationsTest, CopyFileWithModeGivesTheNewFileThatMode) {
  const path from = write("wide", "data");
  ASSERT_EQ(::chmod(from.string().c_str(), 06777), 0);
  const path kept = write("kept", "old");
  ASSERT_EQ(::chmod(kept.string().c_str(), 0666), 0);
  const testing_support::ScopedUmask no_umask(0);
  std::error_code ec;
  copy_file_with_mode(from, at("narrow"), static_cast<perms>(0644), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(read_file(at("narrow")), "data");
  EXPECT_EQ(testing_support::mode_bits(at("narrow").native()), 0644);
  copy_file_with_mode(from, kept, static_cast<perms>(0644), ec);
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_EQ(read_file(kept), "old");
  EXPECT_EQ(testing_support::mode_bits(kept.native()), 0666);
}

// A source named "/dev/fd/<n>" is the caller's open descriptor: the copy reads that very file,
// from its start, whatever its path names by then, leaves the descriptor's offset where it was,
// and needs no /proc to reach it.
TEST_F(OperationsTest, CopyFromAnOpenDescriptorNeedsNoProc) {
  const path held = write("held", "the checked content");
  ::chmod(held.string().c_str(), 0640);
  const int fd = ::open(held.string().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
  rename(held, at("moved"));
  write("held", "planted later");

  std::error_code ec;
  const auto refused = testing_support::RunWithoutProc(
      [&] { copy_file(path(descriptor_path(fd).string()), at("copy"), copy_options::none, ec); });
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  ::close(fd);
  if (refused) GTEST_SKIP() << *refused;
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(read_file(at("copy")), "the checked content");
  struct stat copied {};
  ASSERT_EQ(::stat(at("copy").string().c_str(), &copied), 0);
  EXPECT_EQ(copied.st_mode & 07777, 0640u);
  EXPECT_EQ(offset, 4);
}

TEST(DescriptorPath, NamesADescriptorAndReadsOnlyThatFormBack) {
  EXPECT_EQ(descriptor_path(17), std::filesystem::path("/dev/fd/17"));
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"/dev/fd/0", 0},
      {"/dev/fd/17", 17},
      {"/dev/fd/2147483647", 2147483647},
      {"/dev/fd/2147483648", std::nullopt},
      {"/dev/fd/99999999999999999999999", std::nullopt},
      {"/dev/fd/", std::nullopt},
      {"/dev/fd/-1", std::nullopt},
      {"/dev/fd/+1", std::nullopt},
      {"/dev/fd/3x", std::nullopt},
      {"/dev/fd/3/x", std::nullopt},
      {"dev/fd/3", std::nullopt},
      {"/proc/self/fd/3", std::nullopt},
      {"/dev/fdx/3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(descriptor_named_by(text), expected) << text;
}

TEST_F(OperationsTest, CopyTreeCarriesContentAndReadOnlyState) {
  write("src/a.txt", "a");
  const path read_only = write("src/sub/b.txt", "b");
  ::chmod(read_only.string().c_str(), 0444);
  ASSERT_EQ(::mkdir(at("src/empty").string().c_str(), 0755), 0);
  std::error_code ec;
  create_symlink(at("src/a.txt"), at("src/link"), ec);
  ASSERT_FALSE(ec);

  EXPECT_FALSE(copy(at("src"), at("dst"), /*copy_symlinks=*/true));
  EXPECT_EQ(read_file(at("dst/a.txt")), "a");
  EXPECT_EQ(read_file(at("dst/sub/b.txt")), "b");
  EXPECT_TRUE(is_directory(at("dst/empty")));
  EXPECT_TRUE(is_symlink(at("dst/link")));
  EXPECT_FALSE(is_writable(at("dst/sub/b.txt").string()));
  EXPECT_TRUE(is_writable(at("dst/a.txt").string()));

  // Without copy_symlinks a link to a file is skipped.
  EXPECT_FALSE(copy(at("src"), at("plain"), /*copy_symlinks=*/false));
  EXPECT_FALSE(exists(at("plain/link")));
  // A target file that exists already ends the copy with an error.
  write("again/a.txt", "x");
  EXPECT_EQ(copy(at("src"), at("again"), false), std::errc::file_exists);
}

// A copy killed at any moment, of a folder or of one file, leaves each target file whole or
// absent, never a truncated file that the next copy (which does not replace files) would keep.
TEST_F(OperationsTest, AKilledCopyLeavesNoPartialFile) {
  std::string content(32u << 20, '\0');
  for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i / 4096);
  write("big/data.bin", content);
  write("small/data.bin", "small");
  // Even rounds copy the folder, odd ones the file alone.
  const auto copy_in_round = [&](int round) {
    const std::string name = "round-" + std::to_string(round);
    if (round % 2 == 0) return copy(at("big"), at(name), false);
    std::error_code ec;
    create_directories(at(name), ec);
    if (!ec) copy_file(at("big/data.bin"), at(name + "/data.bin"), copy_options::none, ec);
    return ec;
  };
  // One copy not killed shows how long a copy takes: the kill moments fall within it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(copy(at("big"), at("timed"), false));
  const auto copy_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  std::mt19937 random(41);  // fixed seed: the same kill moments on every run

  for (int round = 0; round < 6; ++round) {
    const path file = at("round-" + std::to_string(round) + "/data.bin");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // A first small copy takes the child's start-up costs, so that the kill moments fall
      // within the copy of the large file.
      (void)copy(at("small"), at("small-" + std::to_string(round)), false);
      ::close(ready[0]);
      (void)!::write(ready[1], "r", 1);
      (void)copy_in_round(round);
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const timespec pause{
        0, std::uniform_int_distribution<long>(0, std::min<long>(copy_ns, 900'000'000))(random)};
    ::nanosleep(&pause, nullptr);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    if (exists(file)) {
      EXPECT_EQ(read_file(file).value_or("").size(), content.size()) << "round " << round;
    }
    // Run again, the copy completes what the killed one began.
    const std::error_code again = copy_in_round(round);
    EXPECT_TRUE(!again || again == std::errc::file_exists) << again.message();
    EXPECT_TRUE(read_file(file) == content) << "round " << round;
  }
}

// A link's own (undetermined) permissions never reach a target: a folder copied through a link
// gets the linked folder's bits, every copied file its source file's.
TEST_F(OperationsTest, CopyThroughALinkGivesTheTargetsTheirSourcesPermissions) {
  const path file = write("real/f.txt", "x");
  ASSERT_EQ(::chmod(at("real").string().c_str(), 0750), 0);
  ASSERT_EQ(::chmod(file.string().c_str(), 0640), 0);
  std::error_code ec;
  create_symlink(at("real"), at("alias"), ec);
  ASSERT_FALSE(ec);
  EXPECT_FALSE(copy(at("alias"), at("copy"), /*copy_symlinks=*/false));
  auto mode = [](const path& p) {
    struct stat info {};
    EXPECT_EQ(::lstat(p.string().c_str(), &info), 0) << p.string();
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode(at("copy")), 0750u);
  EXPECT_EQ(mode(at("copy/f.txt")), 0640u);
  EXPECT_EQ(read_file(at("copy/f.txt")), "x");
}

// Without copy_symlinks links to folders are followed; a link that leads back to a folder on the
// current copy path (or a target inside the source) would copy without end, so the copy stops
// with an error before copying below it. A folder reached twice by two links is no cycle.
TEST_F(OperationsTest, CopyStopsAtALinkBackToAFolderBeingCopied) {
  std::error_code ec;
  write("cycle/a.txt", "a");
  write("cycle/sub/b.txt", "b");
  create_symlink(at("cycle"), at("cycle/sub/up"), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(copy(at("cycle"), at("cycle-copy"), false), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(exists(at("cycle-copy/sub/up")));

  write("self/a.txt", "a");
  create_symlink(path("."), at("self/here"), ec);
  EXPECT_EQ(copy(at("self"), at("self-copy"), false), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(exists(at("self-copy/here")));

  write("tree/a.txt", "a");
  EXPECT_EQ(copy(at("tree"), at("tree/inner"), false), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(exists(at("tree/inner/inner")));

  write("shared/s.txt", "s");
  write("diamond/x.txt", "x");
  create_symlink(at("shared"), at("diamond/one"), ec);
  create_symlink(at("shared"), at("diamond/two"), ec);
  EXPECT_FALSE(copy(at("diamond"), at("diamond-copy"), false));
  EXPECT_EQ(read_file(at("diamond-copy/one/s.txt")), "s");
  EXPECT_EQ(read_file(at("diamond-copy/two/s.txt")), "s");
}

TEST_F(OperationsTest, IsWritableAndPermissions) {
  EXPECT_TRUE(is_writable(at("missing").string()));
  const path file = write("f", "x");
  std::error_code ec;
  permissions(file, static_cast<perms>(0444), ec);
  ASSERT_FALSE(ec);
  EXPECT_FALSE(is_writable(file.string()));
  permissions(file, perms::owner_write, perm_options::add, ec);
  EXPECT_TRUE(is_writable(file.string()));
  // When both add and remove are given, remove applies.
  permissions(file, perms::all_write, perm_options::add | perm_options::remove, ec);
  EXPECT_FALSE(is_writable(file.string()));
}

TEST_F(OperationsTest, CanonicalAndAbsoluteForms) {
  write("real/f.txt", "x");
  std::error_code ec;
  create_symlink(at("real"), at("alias"), ec);
  ASSERT_FALSE(ec);
  const path real = canonical(at("real/f.txt"));
  EXPECT_EQ(canonical(at("alias/../real/./f.txt")), real);
  EXPECT_EQ(canonical(at("alias/f.txt")), real);
  EXPECT_TRUE(canonical(at("nothing"), ec).empty());
  EXPECT_TRUE(ec);
  EXPECT_EQ(weakly_canonical(at("alias/new/../x")), path(canonical(at("real")).string() + "/x"));
  EXPECT_EQ(canonical(path("f.txt"), at("real")), real);

  EXPECT_EQ(absolute(path("/x/y"), path("/base")).string(), "/x/y");
  EXPECT_EQ(absolute(path("c/d"), path("/base/dir")).string(), "/base/dir/c/d");
  EXPECT_EQ(absolute(path(), path("/base")).string(), "/base");
}

TEST_F(OperationsTest, LastWriteTimeAgreesWithTheRecordedTime) {
  const path file = write("t", "x");
  struct stat info {};
  ASSERT_EQ(::stat(file.string().c_str(), &info), 0);
  const auto recorded = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                              std::chrono::nanoseconds(info.st_mtim.tv_nsec));
  EXPECT_EQ(std::chrono::time_point_cast<std::chrono::microseconds>(last_write_time(file)),
            std::chrono::time_point_cast<std::chrono::microseconds>(recorded));

  const auto wanted = std::chrono::system_clock::now() - std::chrono::hours(48);
  std::error_code ec;
  last_write_time(file, wanted, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(std::chrono::time_point_cast<std::chrono::microseconds>(last_write_time(file)),
            std::chrono::time_point_cast<std::chrono::microseconds>(wanted));
}

// Sets TMPDIR for one test and restores it.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& value) {
    if (const char* previous = std::getenv("TMPDIR")) saved_ = previous;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~ScopedTmpdir() { saved_ ? ::setenv("TMPDIR", saved_->c_str(), 1) : ::unsetenv("TMPDIR"); }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The temporary folder is the stand-in's: the current account's Temp folder in the system root,
// whatever TMPDIR says (a shared /tmp would let other users plant folders for our files).
path RootTempFolder() { return path(standins::temp_folder(standins::current_account_name()).string()); }

TEST_F(OperationsTest, TempDirectoryIsTheRootsAndIsCreatedWhenMissing) {
  ScopedTmpdir tmpdir(at("elsewhere").string());
  const path wanted = RootTempFolder();
  std::filesystem::remove_all(wanted.native());
  const path got = temp_directory_path();
  const path again = temp_directory_path();
  EXPECT_EQ(got, wanted);
  EXPECT_TRUE(is_directory(wanted));
  EXPECT_EQ(again, canonical(wanted));
  EXPECT_FALSE(exists(at("elsewhere")));
}

TEST_F(OperationsTest, TempDirectoryThatIsAFileFails) {
  const path wanted = RootTempFolder();
  std::filesystem::remove_all(wanted.native());
  ASSERT_TRUE(write_file(wanted, "x"));
  try {
    temp_directory_path();
    ADD_FAILURE() << "no exception";
  } catch (const filesystem_error& error) {
    EXPECT_STREQ(error.what(), "Unable to resolve or create temp directory");
  }
}

TEST_F(OperationsTest, WholeFiles) {
  EXPECT_EQ(read_file(at("missing")), std::nullopt);
  EXPECT_EQ(read_file(write("empty", "")), std::string());
  const std::string binary("a\0\xFF\r\n", 5);
  EXPECT_TRUE(write_file(at("new/folder/bin"), binary));
  EXPECT_EQ(read_file(at("new/folder/bin")), binary);
  EXPECT_FALSE(write_file(at("new/folder"), "x"));  // a folder cannot be opened as a file

  std::string big(300 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::istringstream input(big);
  EXPECT_TRUE(write_file(at("stream/out"), input));
  EXPECT_EQ(read_file(at("stream/out")), big);
  EXPECT_FALSE(open_file(at("missing"), "rb"));
  EXPECT_EQ(read_file(at("new/folder")), std::nullopt);
  EXPECT_TRUE(open_file(at("stream/out"), "rb"));
}

// A delayed write error that only the close reports is a failed write, in both forms.
TEST_F(OperationsTest, WholeFileWritesReportAFailedClose) {
  const path file = at("closing/file");
  {
    FailingClose failing(file.string());
    EXPECT_FALSE(write_file(file, "bytes"));
    std::istringstream input("bytes");
    EXPECT_FALSE(write_file(file, input));
  }
  EXPECT_TRUE(write_file(file, "bytes"));
  std::istringstream input("bytes");
  EXPECT_TRUE(write_file(file, input));
}

TEST(UniquePathTest, ReplacesEveryPercentWithAHexDigit) {
  const std::regex shape("log-[0-9a-f]{4}\\.txt");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string name = unique_path("log-%%%%.txt").string();
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    seen.insert(name);
  }
  EXPECT_GT(seen.size(), 40u);
  EXPECT_EQ(unique_path("plain").string(), "plain");
}

TEST(UniquePathTest, ConcurrentCallsGiveDistinctNames) {
  std::vector<std::set<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& names : per_thread)
    threads.emplace_back([&names] {
      for (int i = 0; i < 200; ++i) names.insert(unique_path("%%%%-%%%%-%%%%-%%%%").string());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& names : per_thread) all.insert(names.begin(), names.end());
  EXPECT_EQ(all.size(), 800u);
}

TEST_F(OperationsTest, DirectoryIterationSkipsDotsAndDescendsWithoutFollowingLinks) {
  write("tree/a", "");
  write("tree/sub/b", "");
  write("outside/c", "");
  std::error_code ec;
  create_symlink(at("outside"), at("tree/link"), ec);
  ASSERT_FALSE(ec);

  std::set<std::string> flat;
  for (const auto& entry : directory_iterator(at("tree"))) flat.insert(entry.path().filename().string());
  EXPECT_EQ(flat, (std::set<std::string>{"a", "sub", "link"}));

  std::set<std::string> deep;
  for (const auto& entry : recursive_directory_iterator(at("tree")))
    deep.insert(entry.path().lexically_relative(at("tree")).string());
  EXPECT_EQ(deep, (std::set<std::string>{"a", "sub", "sub/b", "link"}));

  directory_iterator missing(at("missing"), ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(missing, directory_iterator());
}

}  // namespace
}  // namespace norv::filesystem

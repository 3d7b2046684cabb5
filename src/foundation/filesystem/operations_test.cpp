#include "foundation/filesystem/operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/filesystem/directory_iterator.h"
#include "testing/temp_system_root.h"

namespace norv::filesystem {
namespace {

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

TEST_F(OperationsTest, TempDirectoryIsCreatedWhenMissing) {
  const path wanted = at("tmp/inner");
  ScopedTmpdir tmpdir(wanted.string());
  const path got = temp_directory_path();
  const path again = temp_directory_path();
  EXPECT_EQ(got, wanted);
  EXPECT_TRUE(is_directory(wanted));
  EXPECT_EQ(again, canonical(wanted));
}

TEST_F(OperationsTest, TempDirectoryThatIsAFileFails) {
  write("file-not-folder", "x");
  ScopedTmpdir tmpdir(at("file-not-folder").string());
  try {
    temp_directory_path();
    ADD_FAILURE() << "no exception";
  } catch (const filesystem_error& error) {
    EXPECT_STREQ(error.what(), "Unable to resolve or create temp directory");
    EXPECT_EQ(error.path1(), at("file-not-folder"));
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

/*
 * Pins down how path converts, splits, edits, compares and iterates, and how translated_call
 * passes on results and exceptions. The path tests work on text alone, so the folders they name
 * need not exist. Decomposition cases run through one parameterized test, a table row each. The
 * last test provokes a real rename failure, to show that the error translation also holds for what
 * the library itself throws.
 */
#include "foundation/filesystem/path.h"

#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/filesystem/filesystem_error.h"

namespace norv::filesystem {
namespace {

TEST(PathTest, InvalidOrMissingTextGivesTheEmptyPath) {
  EXPECT_TRUE(path().empty());
  EXPECT_TRUE(path(std::string()).empty());
  EXPECT_TRUE(path(static_cast<const char*>(nullptr)).empty());
  EXPECT_TRUE(path(static_cast<const wchar_t*>(nullptr)).empty());
  EXPECT_TRUE(path(std::string("\xFF")).empty());
  // The bytes C0 AF spell '/' in two bytes where one is enough. Strict UTF-8 refuses that, and the
  // valid "/a/" before it is dropped too.
  EXPECT_TRUE(path(std::string("/a/\xC0\xAF")).empty());  // overlong '/'
  // 0xD800 is a lone surrogate, which has no UTF-8 form, so the wide constructor refuses the text.
  EXPECT_TRUE(path(std::wstring(L"/a/") + static_cast<wchar_t>(0xD800)).empty());
  EXPECT_EQ(path(std::wstring(L"/a/") + static_cast<wchar_t>(0xD800)).string(), "");
}

TEST(PathTest, Utf8AndWideTextRoundTrip) {
  // The literal is split after \x9F because a hex escape takes every hex digit that follows; the
  // "e" would otherwise become part of it.
  const std::string text =
      "/tmp/Gr\xC3\xBC\xC3\x9F"
      "e/\xE6\x97\xA5\xE6\x9C\xAC.json";
  const path from_narrow(text);
  EXPECT_EQ(from_narrow.string(), text);
  EXPECT_EQ(from_narrow.wstring(), L"/tmp/Gr\u00fc\u00dfe/\u65e5\u672c.json");
  EXPECT_EQ(path(from_narrow.wstring()), from_narrow);
  // Takes the code page branch of from_narrow; page 0 is UTF-8 here, so both branches must agree.
  EXPECT_EQ(path(text, /*utf8=*/false, 0), from_narrow);
  EXPECT_EQ(from_narrow.code_page_string(), text);
  // A NUL byte counted inside the text is not carried over.
  EXPECT_EQ(path(std::string("/a/b\0", 5)).string(), "/a/b");
}

// One input and the parts expected from it; an empty string means that the part is absent.
struct Decomposition {
  const char* text;
  const char* root_directory;
  const char* relative_path;
  const char* parent_path;
  const char* filename;
  const char* stem;
  const char* extension;
  bool absolute;
};

class PathDecompositionTest : public ::testing::TestWithParam<Decomposition> {};

TEST_P(PathDecompositionTest, MatchesTheNativeGrammar) {
  const auto& c = GetParam();
  const path p(c.text);
  EXPECT_EQ(p.root_name().string(), "");
  EXPECT_EQ(p.root_directory().string(), c.root_directory);
  EXPECT_EQ(p.relative_path().string(), c.relative_path);
  EXPECT_EQ(p.parent_path().string(), c.parent_path);
  EXPECT_EQ(p.filename().string(), c.filename);
  EXPECT_EQ(p.stem().string(), c.stem);
  EXPECT_EQ(p.extension().string(), c.extension);
  // The expected flag is derived from the row's extension, so the two cannot disagree.
  EXPECT_EQ(p.has_extension(), *c.extension != '\0');
  EXPECT_EQ(p.is_absolute(), c.absolute);
}

// The rows cover the edges of the grammar: only the last dot starts an extension ("archive.tar.gz"
// gives ".gz"), a leading dot starts none, "." and ".." are plain names, a trailing slash leaves
// an empty filename, and "/" is its own parent.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathDecompositionTest,
    ::testing::Values(Decomposition{"/d/x.json", "/", "d/x.json", "/d", "x.json", "x", ".json", true},
                      Decomposition{"/d/x", "/", "d/x", "/d", "x", "x", "", true},
                      Decomposition{"d/archive.tar.gz", "", "d/archive.tar.gz", "d", "archive.tar.gz",
                                    "archive.tar", ".gz", false},
                      Decomposition{"/d/.hidden", "/", "d/.hidden", "/d", ".hidden", ".hidden", "", true},
                      Decomposition{"/d/..", "/", "d/..", "/d", "..", "..", "", true},
                      Decomposition{"/d/.", "/", "d/.", "/d", ".", ".", "", true},
                      Decomposition{"/d/", "/", "d/", "/d", "", "", "", true},
                      Decomposition{"/", "/", "", "/", "", "", "", true}));

TEST(PathTest, ReplaceExtension) {
  EXPECT_EQ(path("/d/x.json").replace_extension(".temp").string(), "/d/x.temp");
  EXPECT_EQ(path("/d/x").replace_extension(".temp").string(), "/d/x.temp");
  EXPECT_EQ(path("/d/x.json").replace_extension("bak").string(), "/d/x.bak");
  EXPECT_EQ(path("/d/x.json").replace_extension("").string(), "/d/x");
  // The dot in the folder name "d.v1" is not taken for an extension: only the last element is
  // looked at.
  EXPECT_EQ(path("/d.v1/x").replace_extension(".backup").string(), "/d.v1/x.backup");
}

TEST(PathTest, JoiningConcatAndRemoveFilename) {
  EXPECT_EQ((path("/a") / path("b")).string(), "/a/b");
  EXPECT_EQ((path("/a/") / path("b")).string(), "/a/b");
  EXPECT_EQ((path("/a") / path("/b")).string(), "/b");  // an absolute right side replaces
  path p("/a/b");
  p /= path("c.txt");
  EXPECT_EQ(p.string(), "/a/b/c.txt");
  // Unlike "/", concat adds no separator, so "b" extends the last name.
  EXPECT_EQ(path("/a").concat(path("b")).string(), "/ab");
  path q("/a/b.txt");
  // Both the returned copy and q itself must show the change.
  EXPECT_EQ(q.remove_filename().string(), "/a/");
  EXPECT_EQ(q.string(), "/a/");
}

TEST(PathTest, LexicallyRelativeAndComparison) {
  EXPECT_EQ(path("/a/b").lexically_relative(path("/a")).string(), "b");
  // The shared "/a" drops out, one ".." leaves "c", and "b" follows.
  EXPECT_EQ(path("/a/b").lexically_relative(path("/a/c")).string(), "../b");
  // An absolute path has no relative form against a relative base, which shows as an empty result.
  EXPECT_TRUE(path("/a/b").lexically_relative(path("a")).empty());
  // Comparison goes element by element, so a doubled slash makes no difference, while letter case
  // does.
  EXPECT_EQ(path("/a//b"), path("/a/b"));
  EXPECT_NE(path("/a/b"), path("/a/B"));
}

TEST(PathTest, IteratesRootThenEachName) {
  std::vector<std::string> elements;
  // The loop keeps the temporary path alive until it ends, as its iterators need. Each element is
  // a fresh path, so its text is copied out.
  for (const path& element : path("/usr//lib/x.so")) elements.push_back(element.string());
  EXPECT_EQ(elements, (std::vector<std::string>{"/", "usr", "lib", "x.so"}));
}

TEST(TranslatedCallTest, TurnsTheStandardErrorIntoOursWithPathsAndCode) {
  const auto code = std::make_error_code(std::errc::no_such_file_or_directory);
  try {
    // The lambda declares its return type because a body that only throws would be deduced as
    // void.
    translated_call(
        [&]() -> bool { throw std::filesystem::filesystem_error("rename", "/a/from", "/a/to", code); });
    // Reached only if nothing was thrown; without it a call that swallowed the error would pass.
    FAIL() << "no exception";
  } catch (const filesystem_error& error) {
    EXPECT_EQ(error.path1().string(), "/a/from");
    EXPECT_EQ(error.path2().string(), "/a/to");
    EXPECT_EQ(error.code(), code);
    EXPECT_NE(std::string(error.what()).find("rename"), std::string::npos);
  }
  // Without an exception the callable's result comes back unchanged.
  EXPECT_EQ(translated_call([] { return std::uint64_t{7}; }), 7u);
  // Exceptions other than the file system's keep their own type.
  EXPECT_THROW(translated_call([]() -> bool { throw std::logic_error("other"); }), std::logic_error);
}

TEST(TranslatedCallTest, RealRenameFailureNamesBothPaths) {
  const std::filesystem::path missing =
      std::filesystem::temp_directory_path() / "norv-no-such-file-for-rename";
  try {
    // The source does not exist, so the rename fails without changing anything on disk. This
    // callable returns void, which translated_call must accept as well.
    translated_call([&] { std::filesystem::rename(missing, missing.string() + ".to"); });
    FAIL() << "no exception";
  } catch (const filesystem_error& error) {
    EXPECT_EQ(error.path1().native(), missing);
    EXPECT_EQ(error.path2().string(), missing.string() + ".to");
    // Compares with the portable condition, so the error may carry the system's own category.
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
}  // namespace norv::filesystem

// The capsule reader over capsules and individual files made by the capsule maker, in a fresh
// system root whose pipeline storage holds the content keys.

#include "transport/capsule/iceberg_unpacker.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pipeline/storage/storage_test_support.h"
#include "standins/faults.h"
#include "testing/capsule_fixture/capsule_fixture.h"
#include "testing/folder_modes.h"
#include "transport/capsule/capsule_exceptions.h"
#include "transport/capsule/key_record_test_support.h"

namespace norv::pipeline {
namespace {

namespace fixture = testing_support::capsule_fixture;
using fixture::capsule_description;
using fixture::capsule_form;
using fixture::fixture_file;
using fixture::individual_file_description;

using testing::key_record;

// The keys live in a pipeline file storage in the system root's data folder, added as the
// keymaster adds an access group's keys: k1 (the known-answer key) to begin with.
class CapsuleReader : public testing::StorageTest {
 protected:
  CapsuleReader() : storage_(prepared_storage()) { add_key(fixture::known_answer_key()); }

  // Stores `key`, replacing a stored key of the same name (all carry the same time stamp).
  void add_key(const fixture::content_key& key) {
    norv::protocol::updates::AccessGroup group;
    group.set_access_group("0b5c8f4e-1c1d-4d7e-9a57-3f0e8e4f6a10");
    *group.add_keys() = key_record(key);
    storage_->add_keys(group);
  }

  // A storage of its own data folder that holds no key.
  std::shared_ptr<pipeline_file_storage> storage_without_keys() const {
    // A folder apart from the fixture's own storage, so the k1 that the constructor stored cannot
    // turn up here.
    auto storage = std::make_shared<pipeline_file_storage>(
        testing::make_configuration((root_ / "ProgramData/empty-storage").string()));
    storage->prepare();
    return storage;
  }

  // Containers lie directly in the system root, outside depot(), so clearing the depot leaves them
  // alone. The default name is reused, so each call replaces the container before it.
  std::filesystem::path write(const std::string& bytes, const std::string& name = "capsule") {
    return root_.write_file(name, bytes);
  }
  // Neither "depots" nor "d1" is made here: unpack has to create the missing parent as well.
  std::filesystem::path depot() const { return root_ / "depots" / "d1"; }

  // Makes a new container and a new reader for each call, since a reader only moves forward
  // through its file. The depot folder is not cleared, so a test that unpacks twice removes it in
  // between when old files could hide a failure.
  std::vector<capsule_entry> unpack(const capsule_description& description,
                                    std::shared_ptr<pipeline_read_only_storage> key_storage) {
    iceberg_unpacker reader(write(fixture::make_capsule(description)).string(), std::move(key_storage));
    return reader.unpack(depot().string());
  }
  std::vector<capsule_entry> unpack(const capsule_description& description) {
    return unpack(description, storage_);
  }

  // The text of what unpacking `description` with `key_storage` throws (of type E), or "" when
  // nothing is thrown.
  template <typename E = std::exception>
  std::string unpack_failure(const capsule_description& description,
                             std::shared_ptr<pipeline_read_only_storage> key_storage) {
    // Only E is caught. An exception of another type escapes and fails the test, so naming E
    // checks the type along with the text.
    try {
      unpack(description, std::move(key_storage));
      return "";
    } catch (const E& error) {
      return error.what();
    }
  }
  template <typename E = std::exception>
  std::string unpack_failure(const capsule_description& description) {
    return unpack_failure<E>(description, storage_);
  }

  std::string file(const std::string& relative) const { return root_.read_file(depot() / relative); }

  std::shared_ptr<pipeline_file_storage> storage_;
};

// The same seed gives the same bytes, so a test can compare content exactly. Random content also
// hardly shrinks under xz, which keeps large files large inside the container.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(size + 3, '\0');
  // Copies whole 4-byte words, and the three spare bytes take the overhang of the last one. For
  // size 5 the words land at 0 and 4 and end at byte 8, which is the length of the buffer; resize
  // then cuts it back to 5.
  for (std::size_t i = 0; i < size; i += 4) {
    const std::uint32_t word = rng();
    std::memcpy(bytes.data() + i, &word, 4);
  }
  bytes.resize(size);
  return bytes;
}

TEST_F(CapsuleReader, KnownAnswerCapsulesUnpack) {
  // An entry lists name, mode, link and sha. The mode is decimal as in the JSON manifest: 420 is
  // octal 0644, and 493 in later tests is 0755.
  EXPECT_EQ(unpack(fixture::known_answer_first_form()), (std::vector<capsule_entry>{{"a.txt", 420, "", ""}}));
  EXPECT_EQ(file("a.txt"), "hi");
  std::filesystem::remove_all(depot());
  // A container of the first form has no JSON header, so no key name is ever read and the null
  // storage is never touched.
  EXPECT_EQ(unpack(fixture::known_answer_first_form(), nullptr).size(), 1u) << "the first form asks no key";
  EXPECT_EQ(file("a.txt"), "hi");

  std::filesystem::remove_all(depot());
  // The manifest's sha comes back in the entry; during the unpack it also served as the password
  // of the file's block.
  EXPECT_EQ(unpack(fixture::known_answer_second_form()),
            (std::vector<capsule_entry>{{"a.txt", 420, "", "s1"}}));
  EXPECT_EQ(file("a.txt"), "hi");
  EXPECT_EQ(unpack_failure<key_not_found>(fixture::known_answer_second_form(), storage_without_keys()),
            "Key k1 not found")
      << "the second form's key comes from the storage";
}

TEST_F(CapsuleReader, FirstFormIsPlainWhateverTheEntriesSay) {
  capsule_description d;
  d.form = capsule_form::first;
  // The sha of x.bin is handed on as a password, but without a content key the chain gets no
  // decrypting stream and the password has no effect. An entry without a sha comes back with an
  // empty one.
  d.files = {{"x.bin", 493, "plain bytes", "", std::string("some-sha")}, {"y", 420, "", "", std::nullopt}};
  EXPECT_EQ(unpack(d), (std::vector<capsule_entry>{{"x.bin", 493, "", "some-sha"}, {"y", 420, "", ""}}));
  EXPECT_EQ(file("x.bin"), "plain bytes");
  // The piece loop of decode_block does not run for length 0; the file exists because the writer
  // creates it before the block is decoded.
  EXPECT_EQ(file("y"), "") << "a block of length 0 gives an empty file";
  std::filesystem::remove_all(depot());
  EXPECT_EQ(unpack(d, nullptr).size(), 2u) << "no key is asked";
  EXPECT_EQ(file("x.bin"), "plain bytes");
}

TEST_F(CapsuleReader, KeyAndCompressionCombinations) {
  const std::string text = "some text " + std::string(5000, 'x');
  for (const bool with_key : {false, true}) {
    for (const char* compression : {"", "xz"}) {
      SCOPED_TRACE(std::string(with_key ? "key " : "no key ") + compression);
      capsule_description d;
      if (with_key) d.key = fixture::known_answer_key();
      // With a key, this digest is the password of the manifest, while each file's block uses the
      // sha of its own entry.
      d.header_sha = "header digest";
      d.compression = compression;
      // Both entries share one sha on purpose. Each block gets a new transform chain, so the
      // second file decodes only if its cipher starts afresh and does not go on from where the
      // first one stopped.
      d.files = {{"dir/text.txt", 420, text, "", std::string("sha-text")},
                 {"same-sha.txt", 420, "equal passwords give equal IVs", "", std::string("sha-text")}};
      std::filesystem::remove_all(depot());
      EXPECT_EQ(unpack(d).size(), 2u);
      EXPECT_EQ(file("dir/text.txt"), text);
      EXPECT_EQ(file("same-sha.txt"), "equal passwords give equal IVs");
      // Without key-id neither header-sha nor a key is read: no storage is needed. With it the
      // key comes from the storage.
      std::filesystem::remove_all(depot());
      // The failure with an empty storage shows that the header carries only the key's name.
      // Without a key even a null storage will do.
      if (with_key) {
        EXPECT_EQ(unpack_failure<key_not_found>(d, storage_without_keys()), "Key k1 not found");
      } else {
        EXPECT_EQ(unpack(d, nullptr).size(), 2u);
        EXPECT_EQ(file("dir/text.txt"), text);
      }
    }
  }
}

TEST_F(CapsuleReader, BlockLargerThanOneReadPieceDecodesAsOneStream) {
  // The block is read in two pieces; the cipher stream carries over from the first to the second.
  // (The xz state carrying over between pieces is shown in decompress_file_test.cpp.)
  const std::string big = random_bytes((8 << 20) + 12345, 1);
  capsule_description d = fixture::known_answer_second_form();
  // The second entry has no sha, so its password is empty; the block is still decrypted, because
  // the chain depends on the content key and not on the password.
  d.files = {{"big.bin", 420, big, "", std::string("sha-big")}, {"after", 420, "next", "", std::nullopt}};
  EXPECT_EQ(unpack(d).size(), 2u);
  // Compared inside EXPECT_TRUE, so that a failure does not print megabytes of random bytes.
  EXPECT_TRUE(file("big.bin") == big);
  // The next block is found only if the large one was consumed to its exact length, since nothing
  // but the length prefix separates them.
  EXPECT_EQ(file("after"), "next");
}

TEST_F(CapsuleReader, LinksHaveNoBlockAndNoFile) {
  capsule_description d = fixture::known_answer_second_form();
  d.compression = "xz";
  // The link comes before the real file. If unpack read a block for it, it would take the
  // library's block, and libx.so.1 would then find none.
  d.files = {{"lib/libx.so", 420, "", "libx.so.1", std::nullopt},
             {"lib/libx.so.1", 493, "library", "", std::string("s2")}};
  EXPECT_EQ(unpack(d), (std::vector<capsule_entry>{{"lib/libx.so", 420, "libx.so.1", ""},
                                                   {"lib/libx.so.1", 493, "", "s2"}}));
  // unpack makes no link on disk; it only reports the link's target in the returned entry.
  EXPECT_FALSE(std::filesystem::exists(depot() / "lib/libx.so"));
  EXPECT_EQ(file("lib/libx.so.1"), "library");

  // An empty "link" is no link: the entry has its block.
  capsule_description empty_link;
  empty_link.form = capsule_form::first;
  empty_link.files = {{"a", 420, "A", "", std::nullopt}, {"b", 420, "B", "", std::nullopt}};
  // The hand-written manifest replaces the generated one, while the two blocks still come from the
  // files above. Were the empty link taken for a link, "a" would be missing and "b" would receive
  // "A".
  empty_link.manifest_text = R"({"files":[{"name":"a","mode":420,"link":""},{"name":"b","mode":420}]})";
  std::filesystem::remove_all(depot());
  EXPECT_EQ(unpack(empty_link).size(), 2u);
  EXPECT_EQ(file("a") + file("b"), "AB");
}

TEST_F(CapsuleReader, ManifestsWithoutEntriesLeaveAnEmptyFolder) {
  // An empty list, a null document and an object without "files" all mean no entries. An array at
  // the top is not treated this way: it fails in
  // ManifestTypeErrorsAreCapsuleErrorsWithTheLibrarysText.
  for (const char* manifest : {R"({"files":[]})", "null", "{}", R"({"other":1})"}) {
    capsule_description d;
    d.form = capsule_form::first;
    d.manifest_text = manifest;
    std::filesystem::remove_all(depot());
    EXPECT_TRUE(unpack(d).empty()) << manifest;
    // The folder is created before the container's magic is read, so it exists even when nothing
    // is unpacked.
    EXPECT_TRUE(std::filesystem::is_directory(depot())) << manifest;
    EXPECT_TRUE(std::filesystem::is_empty(depot())) << manifest;
  }
}

TEST_F(CapsuleReader, HeaderAndKeyFailures) {
  capsule_description version_2 = fixture::known_answer_second_form();
  version_2.key->version = 2;
  // Replaces the stored k1, because the version that counts is that of the storage's key; the
  // capsule's header only names it.
  add_key(*version_2.key);
  EXPECT_EQ(unpack_failure<capsule_exception>(version_2), "Unsupported key version");
  EXPECT_EQ(storage_->get_key("k1").version(), 2u) << "the stored key was the one used";
  // Puts the usable k1 back; the cases below name it again and must fail for their own reasons.
  add_key(fixture::known_answer_key());

  capsule_description absent = fixture::known_answer_second_form();
  absent.key->name = "k9";
  // The key is looked up outside the code that converts JSON errors, so key_not_found reaches the
  // caller with its own type.
  EXPECT_EQ(unpack_failure<key_not_found>(absent), "Key k9 not found") << "the storage's exception passes";

  capsule_description no_digest = fixture::known_answer_second_form();
  // Once a header names a key, its digest is required. The missing member is read as null, and
  // asking null for a string gives the library's type error.
  no_digest.header_sha.reset();
  const std::string type_error = unpack_failure<capsule_exception>(no_digest);
  EXPECT_NE(type_error.find("type must be string, but is null"), std::string::npos) << type_error;

  capsule_description gzip = fixture::known_answer_second_form();
  // The header itself is read before any compression is known and so parses normally. The unknown
  // name is refused when the chain for the manifest is built.
  gzip.compression = "gzip";
  EXPECT_EQ(unpack_failure<capsule_exception>(gzip), "Unsupported compression");

  // The null storage is accepted when the reader is made and fails only when the header turns out
  // to name a key.
  iceberg_unpacker without_storage(write(fixture::make_capsule(fixture::known_answer_second_form())).string(),
                                   nullptr);
  try {
    without_storage.unpack(depot().string());
    FAIL();
  } catch (const capsule_exception& error) {
    EXPECT_STREQ(error.what(), "Null key storage");
  }
}

TEST_F(CapsuleReader, MalformedContainers) {
  const std::string manifest = R"({"files":[{"name":"a.txt","mode":420}]})";
  // The known container is laid out as magic (4 bytes), manifest length (4), manifest, block
  // length (4) and the payload "hi" (2). The cuts below follow from this: one byte off the end
  // leaves half the payload, and six bytes off remove the payload and its length.
  const std::string valid = fixture::make_capsule(fixture::known_answer_first_form());
  // Each case damages one place and expects the message of the step that meets it first. The
  // 20-byte cut keeps both leading numbers and 12 bytes of the manifest, fewer than its length
  // announces. The two oversized lengths, one of them a single byte over the limit, are refused
  // before any of the text is read or memory is set aside for it.
  const struct {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"zero magic", std::string(4, '\0') + valid.substr(4), "Capsule magic header mismatch!"},
      {"individual-file magic", fixture::u32le(0x20210521) + valid.substr(4),
       "Capsule magic header mismatch!"},
      {"three bytes", valid.substr(0, 3), "Failed to read_size"},
      {"manifest cut short", valid.substr(0, 20), "Failed to read_block"},
      {"last block cut short", valid.substr(0, valid.size() - 1), "Failed to read_block"},
      {"block length missing", valid.substr(0, valid.size() - 6), "Failed to read_size"},
      {"manifest not JSON", fixture::u32le(0x20170110) + fixture::length_prefixed("{files:"),
       "Failed to parse header!"},
      {"trailing text after the manifest", fixture::u32le(0x20170110) + fixture::length_prefixed("{} {}"),
       "Failed to parse header!"},
      {"header not JSON", fixture::u32le(0x20210506) + fixture::length_prefixed("not json"),
       "Failed to parse header!"},
      {"header over 64 MiB", fixture::u32le(0x20210506) + fixture::u32le((64u << 20) + 1) + "{}",
       "Header or manifest larger than 64 MiB"},
      {"manifest over 64 MiB", fixture::u32le(0x20170110) + fixture::u32le(0xFFFFFFFF) + manifest,
       "Header or manifest larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    iceberg_unpacker reader(write(c.bytes).string(), storage_);
    try {
      reader.unpack(depot().string());
      // Reached when nothing was thrown. It does not stop the test, so the remaining cases still
      // run.
      ADD_FAILURE() << c.what;
    } catch (const io_exception& error) {
      EXPECT_EQ(error.what(), c.message) << c.what;
    }
  }
  // Covers the cut payload: the file was already open when the block proved short, and
  // extract_next_file removed it before passing the error on.
  EXPECT_FALSE(std::filesystem::exists(depot() / "a.txt")) << "no short file is left behind";
}

// The JSON library's type errors become capsule errors with the library's text: a damaged
// manifest fails as a damaged capsule, whose depot folder the depot flow removes.
TEST_F(CapsuleReader, ManifestTypeErrorsAreCapsuleErrorsWithTheLibrarysText) {
  // These manifests fail while the entries are being collected, before any block is read, so the
  // descriptions need no files. A mode given as the text "420" is not converted to a number.
  const struct {
    const char* manifest;
    const char* message;
  } cases[] = {
      {R"({"files":[{"name":"a","mode":"420"}]})", "type must be number, but is string"},
      {R"({"files":[{"mode":420}]})", "type must be string, but is null"},
      {R"({"files":[{"name":"a"}]})", "type must be number, but is null"},
      {R"({"files":[{"name":"a","mode":420,"sha":5}]})", "type must be string, but is number"},
      {R"([1,2])", "cannot use at() with array"},
  };
  for (const auto& c : cases) {
    capsule_description d;
    d.form = capsule_form::first;
    d.manifest_text = c.manifest;
    const std::string error = unpack_failure<capsule_exception>(d);
    // Searches within the text, because the library puts its own error number in front of the
    // message.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.manifest << ": " << error;
  }
  // A boolean is the exception among the wrong types: the JSON library converts it to a number, so
  // true becomes mode 1 and the unpack succeeds.
  capsule_description boolean_mode;
  boolean_mode.form = capsule_form::first;
  boolean_mode.manifest_text = R"({"files":[{"name":"a","mode":true}]})";
  boolean_mode.files = {{"a", 0, "x", "", std::nullopt}};
  EXPECT_EQ(unpack(boolean_mode), (std::vector<capsule_entry>{{"a", 1, "", ""}}));
}

// Headers and manifests nested deeper than 64 levels (one level over, and deep enough to break
// the stack of a recursive copy), holding a number beyond a double, or of the wrong type where an
// object is expected: each fails as a damaged capsule and writes nothing into the depot folder.
TEST_F(CapsuleReader, DeepOrOutOfRangeHeadersAndManifestsFailAsDamagedCapsules) {
  // Gives `depth` arrays, one inside the other: nested(2) is "[[]]".
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string entry = R"({"name":"a","mode":420})";
  // The depths count from the document's root. In the manifest the object, the "files" array and
  // the entry take three levels, so nested(62) reaches 65. In the header only the object comes
  // before, so nested(64) reaches 65 too. An array in place of an entry has no named members, so
  // its name is read as null.
  const struct {
    const char* what;
    std::optional<std::string> header;  // second form when set
    std::string manifest;
    const char* message;  // exact, or the start of the library's text
  } cases[] = {
      {"a manifest name one level too deep", std::nullopt,
       R"({"files":[{"name":)" + nested(62) + R"(,"mode":420}]})", "Failed to parse header!"},
      {"a stack-breaking manifest mode", std::nullopt,
       R"({"files":[{"name":"a","mode":)" + nested(200000) + "}]}", "Failed to parse header!"},
      {"a manifest number beyond a double", std::nullopt, R"({"files":[{"name":"a","mode":1e999}]})",
       "Failed to parse header!"},
      {"a manifest array where the entry's object belongs", std::nullopt, R"({"files":[[420]]})",
       "[json.exception.type_error.302] type must be string, but is null"},
      {"a header-sha one level too deep", R"({"key-id":"k1","header-sha":)" + nested(64) + "}",
       R"({"files":[)" + entry + "]}", "Failed to parse header!"},
      {"a stack-breaking header", R"({"compression":"xz","x":)" + nested(200000) + "}",
       R"({"files":[)" + entry + "]}", "Failed to parse header!"},
      {"a header number beyond a double", R"({"key-id":"k1","header-sha":"s","n":-1e999})",
       R"({"files":[)" + entry + "]}", "Failed to parse header!"},
      {"a header-sha object where a string belongs", R"({"key-id":"k1","header-sha":{"a":1}})",
       R"({"files":[)" + entry + "]}", "[json.exception.type_error.302] type must be string, but is object"},
  };
  for (const auto& c : cases) {
    // A case with a header needs the second form, since the first has none; it also brings the
    // known key, which k1 in the header texts refers to.
    capsule_description d = c.header ? fixture::known_answer_second_form() : capsule_description{};
    if (!c.header) d.form = capsule_form::first;
    d.header_text = c.header;
    d.manifest_text = c.manifest;
    d.files = {{"a", 420, "content", "", std::nullopt}};
    std::filesystem::remove_all(depot());
    const std::string error = unpack_failure<capsule_exception>(d);
    // rfind from position 0 matches only at the start, so c.message may be the whole text or the
    // beginning of it.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.what << ": " << error;
    // The folder was made before parsing began, and is_empty would throw if it were missing. It is
    // empty because every entry is collected before the first file is opened.
    EXPECT_TRUE(std::filesystem::is_empty(depot())) << c.what;
  }
}

TEST_F(CapsuleReader, NamesThatLeaveTheDepotFolderAreRefused) {
  // The names cover parent steps, absolute paths, drive and share forms, and names that leave no
  // file name at all. Backslashes separate parts just as slashes do, so "a\..\x" is refused for
  // its parent step although it would end inside the folder.
  for (const char* name : {"../x", "/etc/x", "a/../../x", "a\\..\\x", "..", "", ".", "./", "a/..\\..\\b",
                           "C:\\x", "\\\\server\\share\\x"}) {
    capsule_description d;
    d.form = capsule_form::first;
    // The good entry stands first to show the order of work: all names are checked while the
    // manifest is read, so one bad name stops the unpack before first.txt is written.
    d.files = {{"first.txt", 420, "1", "", std::nullopt}, {name, 420, "escaped", "", std::nullopt}};
    EXPECT_EQ(unpack_failure<capsule_exception>(d),
              "Invalid file name in manifest: '" + std::string(name) + "'")
        << name;
    EXPECT_FALSE(std::filesystem::exists(depot() / "first.txt")) << "refused before anything is written";
  }
  // This is where "../x" and "a/../../x" would land, one level above the depot folder.
  EXPECT_FALSE(std::filesystem::exists(root_ / "depots" / "x"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "x"));
}

TEST_F(CapsuleReader, NamesInsideTheFolderAreKeptAndBackslashesBecomeSlashes) {
  capsule_description d;
  d.form = capsule_form::first;
  // The last name would resolve to "c/e", inside the folder, and is refused all the same: a parent
  // step is not resolved, it is an error.
  d.files = {{"a/./b", 420, "dot", "", std::nullopt},
             {"win\\style\\\\f.txt", 420, "win", "", std::nullopt},
             {"c/d/../e", 420, "no", "", std::nullopt}};
  EXPECT_EQ(unpack_failure<capsule_exception>(d), "Invalid file name in manifest: 'c/d/../e'");
  // Drops the refused entry, so the two remaining names can be unpacked.
  d.files.pop_back();
  std::filesystem::remove_all(depot());
  const auto entries = unpack(d);
  ASSERT_EQ(entries.size(), 2u);
  // The returned entry carries the rewritten name, with the doubled separator reduced to one
  // slash, so callers can look the file up by it.
  EXPECT_EQ(entries[1].name, "win/style/f.txt");
  EXPECT_EQ(file("a/b"), "dot");
  EXPECT_EQ(file("win/style/f.txt"), "win");
}

TEST_F(CapsuleReader, LinkOnDiskLeadingOutOfTheFolderIsRefused) {
  std::filesystem::create_directories(depot());
  std::filesystem::create_directories(root_ / "outside");
  // The name "sub/f" is harmless as text. Only the check that knows the depot folder,
  // contained_target, can see that "sub" leads elsewhere, and it must run before the file is
  // opened.
  std::filesystem::create_directory_symlink(root_ / "outside", depot() / "sub");
  capsule_description d;
  d.form = capsule_form::first;
  d.files = {{"sub/f", 420, "escaped", "", std::nullopt}};
  EXPECT_EQ(unpack_failure<capsule_exception>(d), "Invalid file name in manifest: 'sub/f'");
  EXPECT_FALSE(std::filesystem::exists(root_ / "outside" / "f"));
}

TEST_F(CapsuleReader, UnwritableFileFailsTheUnpack) {
  // "d" is created as the folder of "d/inner" first, so writing the file "d" fails.
  capsule_description d;
  d.form = capsule_form::first;
  d.files = {{"d/inner", 420, "1", "", std::nullopt}, {"d", 420, "2", "", std::nullopt}};
  // Opening the file already fails here, ahead of the part of extract_next_file that removes
  // partial files. A failed open and a failed write give the same message.
  const std::string target = (depot() / "d").string();
  EXPECT_EQ(unpack_failure<capsule_exception>(d), "Failed to write data to '" + target + "'!");
}

// A file-size limit makes writes past 1 MiB fail (EFBIG) as a full disk would: the unpack fails
// and the partly written file is removed.
TEST_F(CapsuleReader, WriteThatFailsMidFileEndsTheUnpackAndLeavesNoPartialFile) {
  capsule_description d = fixture::known_answer_second_form();
  d.files = {{"first", 420, "small", "", std::nullopt},
             {"large", 420, random_bytes(3 << 20, 7), "", std::nullopt}};
  const std::string capsule = fixture::make_capsule(d);
  // The container is written out before the limit is lowered; it is larger than 1 MiB itself and
  // could not be stored afterwards.
  iceberg_unpacker reader(write(capsule).string(), storage_);

  // By default this signal ends the process. Ignored, it lets the write return an error that the
  // unpack can report.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  rlimit limit = previous_limit;
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be set
  // again without special rights.
  limit.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The outcome is kept and checked only after the limit and the signal handler are back, so a
  // failing check cannot leave them changed for later tests.
  std::string failure;
  try {
    reader.unpack(depot().string());
  } catch (const capsule_exception& error) {
    failure = error.what();
  }
  setrlimit(RLIMIT_FSIZE, &previous_limit);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_EQ(failure, "Failed to write data to '" + (depot() / "large").string() + "'!");
  // The five bytes of "first" stay far below the limit; the file was finished and closed before
  // "large" was begun.
  EXPECT_EQ(file("first"), "small");
  EXPECT_FALSE(std::filesystem::exists(depot() / "large"));
}

// A full volume made at the fs.write fault point: the decoded file that meets it fails the unpack
// with capsule_exception and is removed; the file written before it stays.
TEST_F(CapsuleReader, FullDiskAtTheWriteFaultPointFailsTheUnpack) {
  capsule_description d = fixture::known_answer_second_form();
  d.files = {{"first", 420, "small", "", std::nullopt},
             {"dir/large", 420, random_bytes(256 << 10, 9), "", std::nullopt},
             {"after", 420, "never reached", "", std::nullopt}};
  const std::string target = (depot() / "dir/large").string();
  {
    // The fault lasts as long as this object, hence the inner block. The pattern matches only
    // dir/large, so "first" is written normally.
    const auto full = standins::faults::arm(standins::faults::fs_write, {.match = "*/dir/large"});
    EXPECT_EQ(unpack_failure<capsule_exception>(d), "Failed to write data to '" + target + "'!");
  }
  // The failure passes through several handlers on its way out, but it is logged where it is first
  // turned into a capsule_exception and only rethrown after that.
  EXPECT_EQ(count(spdlog::level::err, "Failed to write data to '" + target + "'!"), 1u);
  EXPECT_EQ(file("first"), "small");
  EXPECT_FALSE(std::filesystem::exists(target)) << "no partly written file is left";
  // The entries are written in manifest order, and the first failure ends the loop.
  EXPECT_FALSE(std::filesystem::exists(depot() / "after"));

  // Once the volume has room again the same capsule unpacks completely.
  std::filesystem::remove_all(depot());
  EXPECT_EQ(unpack(d).size(), 3u);
  EXPECT_EQ(std::filesystem::file_size(target), 256u << 10);
}

TEST_F(CapsuleReader, OpenAndFolderFailures) {
  try {
    // The constructor opens the file, so a missing container fails before unpack can be called.
    iceberg_unpacker reader((root_ / "missing").string(), storage_);
    FAIL();
  } catch (const io_exception& error) {
    EXPECT_STREQ(error.what(), "Failed to open file");
  }
  // A plain file as the parent makes the folder impossible to create, even for root, whom
  // permission bits would not stop.
  const auto blocker = root_.write_file("blocker", "a file where a folder should be");
  iceberg_unpacker reader(write(fixture::make_capsule(fixture::known_answer_first_form())).string(),
                          storage_);
  try {
    reader.unpack((blocker / "depot").string());
    FAIL();
  } catch (const capsule_exception& error) {
    // The reason in brackets is the platform's own wording, so the expected text is built from the
    // error code and not spelled out.
    EXPECT_EQ(std::string(error.what()),
              "Failed to create depot directory '" + (blocker / "depot").string() + "' (" +
                  std::make_error_code(std::errc::not_a_directory).message() + ")");
  }
}

// The service installs a depot's files as root: the depot folder, the parents it makes and the
// folders of its entries are 0755 whatever the umask. A lax umask must not let another account
// plant or swap a file there, a strict one must not shut the console user's programs out.
TEST_F(CapsuleReader, DepotFoldersAreOwnerWritableAndReadableByAllWhateverTheUmask) {
  capsule_description d;
  d.form = capsule_form::first;
  d.files = {{"top.txt", 420, "top", "", std::nullopt}, {"sub/inner/b.txt", 420, "b", "", std::nullopt}};
  // Each mask would spoil folders made carelessly: 0000 lets through whatever write bits are asked
  // for, 0077 would turn 0755 into 0700, and 0027 would turn it into 0750.
  for (const mode_t mask : {0000, 0077, 0027}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    // Removes "depots" as well, so that the parent is also created anew under each mask.
    std::filesystem::remove_all(root_ / "depots");
    {
      const testing_support::ScopedUmask umask(mask);
      ASSERT_EQ(unpack(d).size(), 2u);
    }
    for (const auto& folder : {root_ / "depots", depot(), depot() / "sub", depot() / "sub" / "inner"})
      EXPECT_EQ(testing_support::mode_bits(folder), 0755) << std::oct << folder;
    EXPECT_EQ(file("sub/inner/b.txt"), "b");
  }
}

// Uses the same keys and storage as the capsule tests, but decodes into a stream in memory, so no
// depot folder is involved.
class IndividualFile : public CapsuleReader {
 protected:
  std::string extract(const std::string& container) {
    iceberg_unpacker reader(write(container, "single").string(), storage_);
    std::ostringstream out;
    reader.extract_individual_file(out);
    return out.str();
  }
};

TEST_F(IndividualFile, PayloadDecodesWithEachTransform) {
  const std::string content = "resource " + std::string(300000, 'r');
  for (const bool with_key : {false, true}) {
    for (const char* compression : {"", "xz"}) {
      individual_file_description d;
      if (with_key) d.key = fixture::known_answer_key();
      // Plays the part that header-sha has in a capsule: with a key it is the password of the
      // payload, without one it is never read.
      d.file_sha = "file digest";
      d.compression = compression;
      d.content = content;
      EXPECT_TRUE(extract(fixture::make_individual_file(d)) == content)
          << (with_key ? "key " : "no key ") << compression;
    }
  }
}

TEST_F(IndividualFile, MagicIsReadOnceAndCapsulesAreRefused) {
  individual_file_description d;
  d.content = "payload";
  iceberg_unpacker reader(write(fixture::make_individual_file(d), "single").string(), storage_);
  EXPECT_TRUE(reader.is_individual_file());
  // The second answer comes from the remembered magic. Reading again would take the header's
  // length for a magic and leave the file position wrong for the extraction.
  EXPECT_TRUE(reader.is_individual_file());
  std::ostringstream out;
  // extract_individual_file asks is_individual_file once more itself, so it works whether or not
  // the caller asked first.
  reader.extract_individual_file(out);
  EXPECT_EQ(out.str(), "payload") << "the header follows the magic read once";

  for (const auto& capsule : {fixture::known_answer_first_form(), fixture::known_answer_second_form()}) {
    iceberg_unpacker capsule_reader(write(fixture::make_capsule(capsule)).string(), storage_);
    try {
      capsule_reader.is_individual_file();
      ADD_FAILURE();
    } catch (const capsule_exception& error) {
      EXPECT_STREQ(error.what(), "Is a capsule, not an individual file");
    }
  }

  const auto arbitrary = root_.write_file("arbitrary", "just some file");
  // Only the two capsule magics throw; any other four bytes simply give false. The extraction
  // below turns that false into an error.
  EXPECT_FALSE(iceberg_unpacker(arbitrary.string(), storage_).is_individual_file());
  try {
    std::ostringstream ignored;
    iceberg_unpacker(arbitrary.string(), storage_).extract_individual_file(ignored);
    FAIL();
  } catch (const capsule_exception& error) {
    EXPECT_STREQ(error.what(), "File magic header mismatch!");
  }
}

TEST_F(IndividualFile, DeepOrOutOfRangeHeadersFailAsDamagedFiles) {
  // The object and 64 arrays make 65 levels, one too many. That header names no key, so its
  // file-sha would never be read as a member: parsing alone refuses it. The array given as key-id
  // fails before the storage is asked.
  const struct {
    const char* what;
    std::string header;
    const char* message;
  } cases[] = {
      {"a file-sha one level too deep", R"({"file-sha":)" + std::string(64, '[') + std::string(64, ']') + "}",
       "Failed to parse header!"},
      {"a stack-breaking header", std::string(200000, '[') + std::string(200000, ']'),
       "Failed to parse header!"},
      {"a number beyond a double", R"({"compression":"","n":1e999})", "Failed to parse header!"},
      {"an array where the key name's string belongs", R"({"key-id":["k1"],"file-sha":"s"})",
       "[json.exception.type_error.302] type must be string, but is array"},
  };
  for (const auto& c : cases) {
    individual_file_description d;
    d.header_text = c.header;
    d.content = "payload";
    std::string error;
    try {
      extract(fixture::make_individual_file(d));
    } catch (const capsule_exception& failure) {
      error = failure.what();
    }
    // If nothing was thrown, `error` is still empty and cannot begin with the message, so a
    // missing failure is caught here too.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.what << ": " << error;
  }
}

TEST_F(IndividualFile, FailuresOfThePayload) {
  individual_file_description gzip;
  gzip.compression = "gzip";
  gzip.content = "x";
  try {
    extract(fixture::make_individual_file(gzip));
    FAIL();
  } catch (const capsule_exception& error) {
    EXPECT_STREQ(error.what(), "Unsupported compression");
  }

  individual_file_description xz;
  xz.key = fixture::known_answer_key();
  xz.file_sha = "f";
  xz.compression = "xz";
  xz.content = random_bytes(5000, 3);
  const std::string whole = fixture::make_individual_file(xz);
  // The block's length still counts the lost byte, so the read comes up short and fails before
  // that piece is decoded.
  EXPECT_THROW(extract(whole.substr(0, whole.size() - 1)), io_exception) << "payload cut short";

  // A complete block whose xz data ends early decodes to a short payload: the end is checked.
  std::string bad_xz = fixture::xz_compress(xz.content);
  // The length prefix below is computed from the shortened data, so the block itself is complete
  // and decode_block gets every byte it asks for. Only the decompressor can tell that the end of
  // the xz data is missing.
  bad_xz.resize(bad_xz.size() - 8);
  const std::string truncated_xz = fixture::u32le(0x20210521) +
                                   fixture::length_prefixed(R"({"compression":"xz"})") +
                                   fixture::length_prefixed(bad_xz);
  EXPECT_THROW(extract(truncated_xz), xz_exception);
}

}  // namespace
}  // namespace norv::pipeline

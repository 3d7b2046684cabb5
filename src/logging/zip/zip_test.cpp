/*
 * Checks the ZIP writer and reader against each other, against exact bytes of the format, and
 * against the zip, unzip and python3 programs. Archives come from two builders: Archive() runs
 * contents through ZipWriter, while HandMade writes headers as it is told, so a test can state
 * sizes, methods and disk numbers the writer would not produce. Damage tests find a field in a
 * good archive by its fixed offset and overwrite it in a copy. Tests that run shell commands need
 * those programs installed.
 */
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/zip/zip_reader.h"
#include "logging/zip/zip_writer.h"
#include "testing/temp_system_root.h"

namespace norv::zip {
namespace {

using testing_support::SystemRootTest;

// EXPECT reports a failed step without stopping the helper; should Finalize fail, Value() then
// throws and ends the test. An empty list gives an archive without entries.
std::string Archive(const std::vector<std::pair<std::string, std::string>>& files) {
  ZipWriter writer;
  for (const auto& [name, content] : files) EXPECT_TRUE(writer.AddFile(name, content).HasValue()) << name;
  auto archive = writer.Finalize();
  EXPECT_TRUE(archive.HasValue());
  return std::move(archive).Value();
}

// Runs a shell command and returns its standard output; the exit status goes to `status`.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // Waits for the command to end, so files it writes are complete once Shell returns. A command
  // killed by a signal counts as -1.
  const int result = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}

// Single quotes keep spaces literal for the shell, as needed for "deflated without folders.zip".
// The path itself must hold no single quote, since that would end the quoted part.
std::string Quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The same seed gives the same bytes on every run, so a failure can be repeated. Unlike LogText,
// the result has next to no repetition for deflate to use.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

std::string LogText(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i)
    text += "[2024-05-01] [13:45:12.123] [ControllerImplLogger:4242] [info] [zip.cpp:" + std::to_string(i) +
            "] [0 ms] record number " + std::to_string(i * 7919 % 1000) + "\r\n";
  text.resize(size);
  return text;
}

TEST(ZipWriterTest, EmptyArchiveIsTheEndRecordAlone) {
  const std::string archive = Archive({});
  EXPECT_EQ(archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

// The offsets follow from the sizes: the local header takes 30 bytes, the name 1 and the data 5,
// so the central header starts at 36. That takes 46 + 1 bytes, which puts the end record at 83,
// and its 22 bytes bring the total to 105.
TEST(ZipWriterTest, OneSmallEntryHasTheExactLayout) {
  const std::string archive = Archive({{"x", "abc"}});
  ASSERT_EQ(archive.size(), 105u);
  EXPECT_EQ(LoadU32(&archive[0]), kLocalHeaderSignature);
  EXPECT_EQ(LoadU16(&archive[8]), 8);             // method
  EXPECT_EQ(LoadU32(&archive[14]), 0x352441C2u);  // CRC-32 of "abc"
  EXPECT_EQ(LoadU32(&archive[18]), 5u);           // compressed size
  EXPECT_EQ(LoadU32(&archive[22]), 3u);           // uncompressed size
  EXPECT_EQ(LoadU16(&archive[26]), 1);            // name length
  // The explicit length is needed because the stream ends in a zero byte, which a plain literal
  // would lose. The data starts at 31, after the 30-byte header and the one-letter name.
  EXPECT_EQ(archive.substr(31, 5), std::string("\x4B\x4C\x4A\x06\x00", 5));
  EXPECT_EQ(LoadU32(&archive[36]), kCentralHeaderSignature);
  EXPECT_EQ(LoadU32(&archive[36 + 42]), 0u);  // local-header offset
  EXPECT_EQ(LoadU32(&archive[83]), kEndRecordSignature);
  EXPECT_EQ(LoadU16(&archive[83 + 8]), 1);
  EXPECT_EQ(LoadU16(&archive[83 + 10]), 1);
  EXPECT_EQ(LoadU32(&archive[83 + 12]), 47u);  // directory size
  EXPECT_EQ(LoadU32(&archive[83 + 16]), 36u);  // directory offset
}

TEST(ZipWriterTest, EmptyContentIsAnEmptyDeflateStream) {
  const std::string archive = Archive({{"empty.log", ""}});
  EXPECT_EQ(LoadU32(&archive[14]), 0u);  // CRC
  EXPECT_EQ(LoadU32(&archive[18]), 2u);
  EXPECT_EQ(LoadU32(&archive[22]), 0u);
  EXPECT_EQ(archive.substr(kLocalHeaderSize + 9, 2), std::string("\x03\x00", 2));
}

TEST(ZipWriterTest, RefusesDuplicatesAndEverythingAfterFinalize) {
  ZipWriter writer;
  EXPECT_TRUE(writer.AddFile("a.log", "1").HasValue());
  auto twice = writer.AddFile("a.log", "2");
  ASSERT_FALSE(twice.HasValue());
  EXPECT_EQ(twice.GetError().message, "ZipWriter: cannot add the same file twice!");
  EXPECT_EQ(twice.GetError().code, 0u);
  EXPECT_TRUE(writer.AddFile("A.log", "3").HasValue());
  ASSERT_TRUE(writer.Finalize().HasValue());

  EXPECT_EQ(writer.AddFile("b.log", "4").GetError().message, "Zip writer already created output stream!");
  EXPECT_EQ(writer.Finalize().GetError().message, "Zip writer already created output stream!");
}

// The refused long name takes no slot. The longest allowed name takes the first and the numbers 1
// to kMaxEntries - 1 take the rest, so the archive is exactly full when "last" is tried.
TEST(ZipWriterTest, RefusesWhatTheFormatCannotHold) {
  ZipWriter writer;
  EXPECT_FALSE(writer.AddFile(std::string(kMaxNameLength + 1, 'n'), "x").HasValue());
  EXPECT_TRUE(writer.AddFile(std::string(kMaxNameLength, 'n'), "x").HasValue());
  for (std::size_t i = 1; i < kMaxEntries; ++i) ASSERT_TRUE(writer.AddFile(std::to_string(i), "").HasValue());
  auto one_too_many = writer.AddFile("last", "");
  ASSERT_FALSE(one_too_many.HasValue());
  EXPECT_EQ(one_too_many.GetError().message, "ZipWriter: too many files for one archive!");

  // The full archive is still written, with all 65,535 entries counted.
  auto archive = writer.Finalize();
  ASSERT_TRUE(archive.HasValue());
  const std::string& bytes = archive.Value();
  EXPECT_EQ(LoadU16(&bytes[bytes.size() - kEndRecordSize + 10]), kMaxEntries);
  ZipReader reader(bytes);
  EXPECT_EQ(reader.ExtractFile(std::string(kMaxNameLength, 'n')).Value(), "x");
  // This entry was added last, so finding it shows that the reader followed the directory to its
  // end.
  EXPECT_EQ(reader.ExtractFile("65534").Value(), "");
}

TEST(ExpectedTest, ReadingTheWrongSideThrows) {
  utils::Expected<std::string> value(std::string("v"));
  utils::Expected<std::string> error(utils::Unexpected("broken", 7));
  // The inner catch checks the message and throws again, because EXPECT_THROW needs the exception
  // to leave the block. If nothing is thrown, EXPECT_THROW itself reports the failure.
  EXPECT_THROW(
      {
        try {
          (void)value.GetError();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Expected: Has no error.");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(
      {
        try {
          (void)error.Value();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Expected: Has no value.");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(error.GetError().code, 7u);
}

class ZipToolsTest : public SystemRootTest {};

// Our archives pass unzip's test and come back byte for byte through unzip -p and Python's zipfile.
TEST_F(ZipToolsTest, UnzipReadsWhatTheWriterMakes) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"app.log", LogText(300000)},
      {"sub/deeper/binary.bin", RandomBytes(70000, 1)},
      {"empty.log", ""},
      {"sub/x", "abc"},
  };
  const auto path = root_.write_file("out.zip", Archive(files));

  int status = -1;
  const std::string test_output = Shell("unzip -t " + Quote(path) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << test_output;
  for (const auto& [name, content] : files) {
    // Entry names go into the command without quotes, so the names in `files` must hold no spaces
    // or special shell characters.
    EXPECT_EQ(Shell("unzip -p " + Quote(path) + " " + name), content) << name;
    EXPECT_EQ(Shell("/usr/bin/python3 -c 'import sys, zipfile; "
                    "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' " +
                    Quote(path) + " " + name),
              content)
        << name;
  }
}

// The reader takes archives made by zip: stored and deflated entries, folders, an archive comment,
// and a stored archive inside whose end record must not be mistaken for the outer one.
TEST_F(ZipToolsTest, ReaderReadsWhatZipMakes) {
  const std::string inner = Archive({{"inner.txt", "inside"}});
  const std::string big = LogText(200000);
  const std::string binary = RandomBytes(5000, 2);
  root_.write_file("src/top.log", big);
  root_.write_file("src/folder/nested.bin", binary);
  root_.write_file("src/inner.zip", inner);
  root_.write_file("src/tiny.txt", "t");
  // The archives are written beside this folder and not in it, so zip -r cannot pick up its own
  // output or that of an earlier case.
  const auto src = root_ / "src";

  struct Case {
    const char* label;
    std::string options;
  } cases[] = {{"deflated", "-6"}, {"stored", "-0"}, {"deflated without folders", "-9 -D"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto archive = root_ / (std::string(c.label) + ".zip");
    int status = -1;
    // Running zip inside the source folder gives names relative to it, such as "top.log". The -z
    // option reads the archive comment from standard input, here from echo, so text follows the
    // end record and the record is not simply the last 22 bytes.
    Shell("cd " + Quote(src) + " && echo 'a comment' | zip -q -r -z " + c.options + " " + Quote(archive) +
              " . 2>&1",
          &status);
    ASSERT_EQ(status, 0);

    EXPECT_EQ(ReadFileFromZipArchive(archive.string(), "top.log").Value(), big);
    EXPECT_EQ(ReadFileFromZipArchive(archive.string(), "folder/nested.bin").Value(), binary);
    EXPECT_EQ(ReadFileFromZipArchive(archive.string(), "tiny.txt").Value(), "t");
    const std::string inner_read = ReadFileFromZipArchive(archive.string(), "inner.zip").Value();
    EXPECT_EQ(inner_read, inner);
    EXPECT_EQ(ZipReader(inner_read).ExtractFile("inner.txt").Value(), "inside");
  }
}

// Builds an archive by hand, for the cases the writer never makes.
struct HandMade {
  std::string bytes;
  std::vector<ZipEntry> central;

  // Takes the header as given and checks nothing, so sizes, method and CRC may disagree with
  // `data`. Only the offset is filled in, and it must be taken before the header is appended,
  // because it is where that header starts.
  void Add(ZipEntry entry, const std::string& data) {
    entry.local_header_offset = static_cast<std::uint32_t>(bytes.size());
    WriteToStream(entry, bytes, false);
    bytes += data;
    central.push_back(std::move(entry));
  }
  // Works on a copy, so one object can give several variants, such as the two disk-number cases.
  // Nonzero arguments claim an archive spread over several disks.
  std::string Finish(std::uint16_t this_disk = 0, std::uint16_t directory_disk = 0) const {
    std::string out = bytes;
    const auto start = static_cast<std::uint32_t>(out.size());
    for (const auto& e : central) WriteToStream(e, out, true);
    AppendU32(out, kEndRecordSignature);
    AppendU16(out, this_disk);
    AppendU16(out, directory_disk);
    AppendU16(out, static_cast<std::uint16_t>(central.size()));
    AppendU16(out, static_cast<std::uint16_t>(central.size()));
    AppendU32(out, static_cast<std::uint32_t>(out.size() - start - 8));
    AppendU32(out, start);
    AppendU16(out, 0);
    return out;
  }
};

// `content` serves only for the two sizes, which are equal for stored data; the bytes themselves
// are passed to Add. The CRC stays 0 unless given, which does no harm here because the reader does
// not compare it.
ZipEntry StoredEntry(const std::string& name, const std::string& content, std::uint32_t crc = 0) {
  ZipEntry entry(name, "");
  entry.method = kMethodStored;
  entry.crc32 = crc;
  entry.compressed_size = entry.uncompressed_size = static_cast<std::uint32_t>(content.size());
  return entry;
}

// A stored archive inside an archive puts its "PK\5\6" within the last 64 KiB: the reader must
// take the outer end record, the one nearest the end of the file.
TEST(ZipReaderTest, EndRecordInsideEntryDataIsNotTaken) {
  const std::string inner = Archive({{"inner.txt", "inside"}});
  HandMade outer;
  outer.Add(StoredEntry("first.txt", "first"), "first");
  outer.Add(StoredEntry("inner.zip", inner), inner);
  const std::string bytes = outer.Finish();
  // Makes sure the case is real: the inner archive, end record included, must appear unchanged in
  // the outer bytes.
  ASSERT_NE(bytes.find(inner), std::string::npos);
  ZipReader reader(bytes);
  EXPECT_EQ(reader.ExtractFile("first.txt").Value(), "first");
  EXPECT_EQ(reader.ExtractFile("inner.zip").Value(), inner);
}

// The later of two equal names wins, a CRC that does not match is no obstacle, and method 12 is
// refused only on extraction. An absent name is an error for ExtractFile but a plain false for
// HasFile.
TEST(ZipReaderTest, StoredEntriesDuplicatesAndUnknownMethods) {
  HandMade archive;
  archive.Add(StoredEntry("dup.txt", "older"), "older");
  archive.Add(StoredEntry("dup.txt", "newer"), "newer");
  archive.Add(StoredEntry("wrong-crc.txt", "data", 0x12345678), "data");
  ZipEntry odd = StoredEntry("bzip2.bin", "zz");
  odd.method = 12;
  archive.Add(odd, "zz");
  ZipReader reader(archive.Finish());

  EXPECT_EQ(reader.ExtractFile("dup.txt").Value(), "newer");
  EXPECT_EQ(reader.ExtractFile("wrong-crc.txt").Value(), "data");
  EXPECT_EQ(reader.ExtractFile("bzip2.bin").GetError().message,
            "UncompressData : Unrecognized compression type!");
  EXPECT_EQ(reader.ExtractFile("missing").GetError().message, "Cannot extract unknown file!");
  EXPECT_TRUE(reader.HasFile("dup.txt").Value());
  EXPECT_FALSE(reader.HasFile("DUP.txt").Value());
}

TEST(ZipReaderTest, ArchivesTheReaderDoesNotIndex) {
  HandMade second_disk;
  second_disk.Add(StoredEntry("a", "a"), "a");
  std::string far_end_record = Archive({{"a", "a"}});
  // The comment length is a 16-bit field, so an end record can start at most 22 + 65,535 bytes
  // before the end of the file. With this padding it starts 65,579 bytes before the end, which is
  // 22 too far.
  far_end_record += std::string(kEndRecordSize + 0xFFFF, ' ');  // the record is now out of reach

  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not an archive", LogText(1000)},
      {"second disk", second_disk.Finish(1, 1)},
      {"directory on another disk", second_disk.Finish(0, 1)},
      {"end record out of reach", far_end_record},
  };
  for (const auto& [label, bytes] : cases) {
    ZipReader reader(bytes);
    EXPECT_EQ(reader.HasFile("a").GetError().message, "No files found in the ZIP archive.") << label;
  }
}

// Every damaged archive gives an error (never a crash, a hang or short content as success).
TEST(ZipReaderTest, DamagedArchivesGiveErrors) {
  const std::string content = LogText(100000);
  const std::string good = Archive({{"first.log", "first"}, {"big.log", content}});
  const std::size_t end_record = good.size() - kEndRecordSize;
  const std::size_t directory = LoadU32(&good[end_record + 16]);
  // Skips the first central header (46 bytes plus the 9 of "first.log") to reach that of big.log,
  // whose local-header offset is at 42.
  const std::size_t big_header = LoadU32(&good[directory + kCentralHeaderSize + 9 + 42]);
  ASSERT_EQ(LoadU32(&good[big_header]), kLocalHeaderSignature);
  const std::size_t big_start = big_header + kLocalHeaderSize + 7;  // after the name "big.log"

  // Overwrites bytes in a copy without changing its length, so other offsets stay right. A literal
  // converts to a string only up to its first zero byte: "\xF0\xFF\xFF\x00" replaces three bytes,
  // and the untouched fourth is 0, which gives the offset 0x00FFFFF0, far past the end.
  auto with = [&](std::size_t at, const std::string& bytes) {
    std::string copy = good;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  std::string count_too_low = good;
  // Writes the low byte of both counts; the high bytes are already 0. The directory still holds
  // two entries, but big.log now lies beyond the stated count.
  count_too_low[end_record + 8] = count_too_low[end_record + 10] = 1;
  // Claim fewer compressed bytes than the deflate stream needs: it runs out of input.
  const std::uint32_t real_size = LoadU32(&good[big_header + 18]);
  std::string smaller;
  AppendU32(smaller, real_size / 2);

  // Stored entry cut short by the end of the archive.
  HandMade cut;
  cut.Add(StoredEntry("big.log", content), content);
  std::string stored = cut.Finish();
  ZipEntry claims_more = StoredEntry("big.log", content);
  claims_more.uncompressed_size = 0xFFFFFF00;
  HandMade lying;
  lying.Add(claims_more, content);

  struct Case {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"cut inside the big entry's data", good.substr(0, big_start + 1000) + good.substr(directory)},
      {"bad local signature", with(big_header, "PK\x07\x08")},
      {"bad central signature", with(directory + 46 + 9, "XXXX")},
      {"count lower than the directory", count_too_low},
      {"compressed size too small", with(big_header + 18, smaller)},
      {"garbage deflate data", with(big_start + 10, std::string(200, '\xFF'))},
      {"local offset past the end", with(directory + 46 + 9 + 42, "\xF0\xFF\xFF\x00")},
      {"stored size past the end", lying.Finish()},
  };
  for (const auto& c : cases) {
    ZipReader reader(c.bytes);
    auto extracted = reader.ExtractFile("big.log");
    // The streamed text is evaluated only when the check fails; otherwise Value() on an error
    // would throw.
    EXPECT_FALSE(extracted.HasValue()) << c.label << " gave " << extracted.Value().size() << " bytes";
  }
  // Truncation at any point never gives the big entry as a success.
  for (std::size_t length : {std::size_t{0}, std::size_t{10}, big_header + 5, big_start + 50, directory,
                             directory + 20, end_record, end_record + 21}) {
    ZipReader reader(good.substr(0, length));
    auto extracted = reader.ExtractFile("big.log");
    EXPECT_FALSE(extracted.HasValue()) << "cut at " << length;
  }
  EXPECT_EQ(ZipReader(stored).ExtractFile("big.log").Value(), content);

  // A count higher than the directory holds keeps the entries read before the end record.
  std::string count_too_high = good;
  count_too_high[end_record + 8] = count_too_high[end_record + 10] = 3;
  EXPECT_EQ(ZipReader(count_too_high).ExtractFile("big.log").Value(), content);
}

// The header's sizes are outside input: inflating stops at the declared size (more output is
// damage, not content), and one extraction never exceeds the caller's limit (256 MiB unless set),
// so a small archive cannot exhaust memory.
TEST_F(ZipToolsTest, ExtractionStopsAtTheDeclaredSizeAndTheCallersLimit) {
  const std::string zeros(4 * 1024 * 1024, '\0');  // deflates to a few KiB
  const std::string good = Archive({{"zeros.bin", zeros}});
  const std::size_t directory = LoadU32(&good[good.size() - kEndRecordSize + 16]);
  // Changes the uncompressed size in both header copies, at offset 22 of the local header (the
  // only entry starts at 0) and 24 of the central one, so that the two agree and only the deflate
  // stream contradicts them.
  auto declaring = [&](std::uint32_t size) {
    std::string copy = good;
    std::string field;
    AppendU32(field, size);
    copy.replace(22, 4, field);              // local header
    copy.replace(directory + 24, 4, field);  // central header
    return copy;
  };
  // The limit is inclusive: content of 4,194,304 bytes fails with a limit one lower and passes
  // with exactly that. Declaring 100 stays below the default limit, so there it is the declared
  // size that stops the inflating.
  struct Case {
    const char* label;
    std::string archive;
    std::uint64_t limit;
    const char* error;  // nullptr: the content comes back whole
  } cases[] = {
      {"declares less than it inflates to", declaring(100), kDefaultExtractLimit,
       "UncompressData : Entry inflates past its declared size!"},
      {"declares 4 GiB", declaring(0xFFFFFFFF), kDefaultExtractLimit,
       "UncompressData : Entry is larger than the extraction limit!"},
      {"over the caller's limit", good, zeros.size() - 1,
       "UncompressData : Entry is larger than the extraction limit!"},
      {"at the caller's limit", good, zeros.size(), nullptr},
      {"default limit", good, kDefaultExtractLimit, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ZipReader reader(c.archive);
    reader.SetExtractLimit(c.limit);
    const auto extracted = reader.ExtractFile("zeros.bin");
    if (c.error == nullptr) {
      ASSERT_TRUE(extracted.HasValue()) << extracted.GetError().message;
      EXPECT_EQ(extracted.Value(), zeros);
    } else {
      ASSERT_FALSE(extracted.HasValue()) << "gave " << extracted.Value().size() << " bytes";
      EXPECT_EQ(extracted.GetError().message, c.error);
    }
  }

  // Stored entries are held to the limit too, and ReadFileFromZipArchive takes one.
  HandMade stored;
  stored.Add(StoredEntry("stored.bin", "0123456789"), "0123456789");
  const auto file = root_.write_file("stored.zip", stored.Finish());
  EXPECT_EQ(ReadFileFromZipArchive(file.string(), "stored.bin", 9).GetError().message,
            "UncompressData : Entry is larger than the extraction limit!");
  EXPECT_EQ(ReadFileFromZipArchive(file.string(), "stored.bin", 10).Value(), "0123456789");
  EXPECT_EQ(ReadFileFromZipArchive(file.string(), "stored.bin").Value(), "0123456789");
}

// The check works on whole levels: "..a" and "a..b" are ordinary names, and a final "/" does not
// count as an empty level. The writer accepts every name listed, so each refusal comes from the
// name itself and not from a missing entry.
TEST(ZipReaderTest, UnsafeNamesAreNotExtracted) {
  const std::pair<const char*, bool> names[] = {
      {"../evil", false},    {"a/../../evil", false}, {"/etc/passwd", false}, {"C:/x", false},
      {"sub\\a.log", false}, {"a//b", false},         {"./a", false},         {"sub/a.log", true},
      {"folder/", true},     {"..a", true},           {"a..b/c", true},
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [name, safe] : names) files.emplace_back(name, "content");
  ZipReader reader(Archive(files));
  for (const auto& [name, safe] : names) {
    EXPECT_EQ(IsSafeEntryName(name), safe) << name;
    EXPECT_EQ(reader.ExtractFile(name).HasValue(), safe) << name;
  }
}

TEST_F(ZipToolsTest, ReadFileFromZipArchiveReportsMissingAndEmptyFiles) {
  const std::string missing = (root_ / "nowhere/depots.zip").string();
  EXPECT_EQ(ReadFileFromZipArchive(missing, "a").GetError().message,
            "Failed to read zip archive: " + missing);
  const std::string folder = root_.path().string();
  EXPECT_EQ(ReadFileFromZipArchive(folder, "a").GetError().message, "Failed to read zip archive: " + folder);
  const auto empty = root_.write_file("empty.zip", "");
  EXPECT_EQ(ReadFileFromZipArchive(empty.string(), "a").GetError().message,
            "No files found in the ZIP archive.");
  const auto archive = root_.write_file("depots.zip", Archive({{"depots.json", "{}"}}));
  EXPECT_EQ(ReadFileFromZipArchive(archive.string(), "depots.json").Value(), "{}");
  EXPECT_EQ(ReadFileFromZipArchive(archive.string(), "other").GetError().message,
            "Cannot extract unknown file!");
}

}  // namespace
}  // namespace norv::zip

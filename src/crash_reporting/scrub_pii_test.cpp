#include "crash_reporting/scrub_pii.h"

#include <chrono>
#include <cstdint>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "crash_reporting/scrub_pii_patterns.h"

namespace norv::crash_reporting {
namespace {

struct ScrubCase {
  const char* name;
  std::string input;
  std::string expected;
};

const std::string kEmail = kScrubbedEmailAddress;

// The token of `path`: "path#" and its 64-bit FNV-1a hash in lower-case hexadecimal.
std::string hashed(std::string_view path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char byte : path) hash = (hash ^ byte) * 0x100000001b3ULL;
  std::ostringstream token;
  token << "path#" << std::hex << hash;
  return token.str();
}

class ScrubPiiTest : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(ScrubPiiTest, ReplacesPersonalData) { EXPECT_EQ(scrub_pii(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ScrubPiiTest,
    ::testing::Values(
        ScrubCase{"SecretLineClippedNextLineKept", "login password=abc\nsecond line",
                  "login [line clipped after 'password']\nsecond line"},
        ScrubCase{"KeywordCaseKeptInGroup", "header ToKeN: xyz", "header [line clipped after 'ToKeN']"},
        ScrubCase{"UserNameKeyword", "UserName jane", "[line clipped after 'UserName']"},
        ScrubCase{"MachineNameInLogHeader", "Mon Dec 13 2026 12 10:11:12.345 1.5 2.5 DESKTOP-7Q rest",
                  "Mon Dec 13 2026 12 10:11:12.345 1.5 2.5 [machine-name] rest"},
        // A path right after the header is no machine name: it is hashed whole.
        ScrubCase{"PathAfterALogHeaderHashedWhole",
                  "Mon Dec 13 2026 12 10:11:12.345 1.5 2.5 D:/Client X/f.docx, rest",
                  "Mon Dec 13 2026 12 10:11:12.345 1.5 2.5 " + hashed("D:/Client X/f.docx") + ", rest"},
        ScrubCase{"HtmlTags", "<b>bold</b> <a href=x>",
                  "<html_tag_removed>bold<html_tag_removed> <html_tag_removed>"},
        ScrubCase{"WindowsPathHashedWithFnv1a", "open D:\\Temp\\a.log, failed",
                  "open path#e0b92823f34ae730, failed"},
        ScrubCase{"SamePathSameToken", "D:\\Temp\\a.log; D:\\Temp\\a.log",
                  "path#e0b92823f34ae730; path#e0b92823f34ae730"},
        // Blanks belong to paths, so a path runs on to the last word character before a stop.
        ScrubCase{"PathRunsOverBlanks", "at D:\\Temp\\a.log now: x", "at path#b78c28a9e769c448: x"},
        // Absolute POSIX paths are hashed as Windows paths are, over blanks too.
        ScrubCase{"PosixPathHashedWithFnv1a", "open /home/dave/Documents/Secret merger plan.txt, failed",
                  "open path#794b4278b1468e45, failed"},
        ScrubCase{"SamePosixPathSameToken", "/tmp/a.log; (/tmp/a.log)",
                  "path#741474b3a3f5f91b; (path#741474b3a3f5f91b)"},
        ScrubCase{"PathIntoTheRootsUsersFolderHashedWhole",
                  "temp /home/bob/.local/share/norv/system-root/Users/alice/AppData/Local/Temp/ab12\nnext",
                  "temp path#e9deaac1e6d9571c\nnext"},
        ScrubCase{"PosixPathWithUtf8Name", "at /home/j\xc3\xbcrgen/a.log", "at path#5a736033ab8b4023"},
        ScrubCase{"PosixPathOverNameCharacters", "kept /srv/root100%d/c++/x~y@z, done",
                  "kept path#b3f2d831467f776a, done"},
        ScrubCase{"FileAddressPath", "file:///home/dave/x.txt", "file://path#f8c6725a26c60c29"},
        ScrubCase{"UsersFolderPathHashedWhole", "/Users/jane/docs", "path#89061aaf30b1e6ff"},
        // Not paths to hash: words with slashes, addresses, single elements, command switches.
        ScrubCase{"NoAbsolutePath", "see https://depot.example/v1/x, ~/a/b, and/or /tmp /i 0a1b ./run ../x",
                  "see https://depot.example/v1/x, ~/a/b, and/or /tmp /i 0a1b ./run ../x"},
        // Paths from "./", ".\", "../" or "..\" with two names are hashed as rooted ones are; a blank
        // before the next one ends a path.
        ScrubCase{"RelativePathsHashedWhole", "build ..\\Users\\ann\\x.obj, ./bin/run ../a/b; .\\Lee, Ann\\y",
                  "build " + hashed("..\\Users\\ann\\x.obj") + ", " + hashed("./bin/run") + " " +
                      hashed("../a/b") + "; " + hashed(".\\Lee, Ann\\y")},
        ScrubCase{"RelativePathsGluedToASwitch", "cc -I../home/ann/include", "cc -I" + hashed("../home/ann/include")},
        // The users folder of a text that is no path (a relative one here), in any letter case.
        ScrubCase{"UsersFolderKeepsTail", "share/Users/jane/docs", "share/Users/<name>/docs"},
        ScrubCase{"UsersFolderAtEnd", "home is share/Users/jane", "home is share/Users/<name>/"},
        ScrubCase{"UsersFolderInAnyCase", "a/users/Jane/docs and b/USERS/bob/",
                  "a/Users/<name>/docs and b/Users/<name>/"},
        // With either separator, and this system's home folders likewise, glued to anything.
        ScrubCase{"UsersFolderWithBackslashes", "share\\Users\\ann\\docs", "share\\Users\\<name>\\docs"},
        ScrubCase{"HomeFolderGluedToASignInAWord", "x+/home/ann/y and lib/HOME/bob",
                  "x+/home/<name>/y and lib/home/<name>/"},
        // The separator after a name that begins the next users folder is that folder's.
        ScrubCase{"UsersFoldersOneAfterAnother", "a/Users/ann/users/bob\\home\\cy/w",
                  "a/Users/<name>/Users/<name>\\home\\<name>\\w"},
        // Paths after "=" or ":", drives with "/", a blank in the first name, UNC paths, names
        // with "-" or letters beyond ASCII: each hashed whole.
        ScrubCase{"PosixPathsAfterEqualsAndColon", "PATH=/usr/bin:/home/dave/bin",
                  "PATH=" + hashed("/usr/bin") + ":" + hashed("/home/dave/bin")},
        ScrubCase{"PosixPathAfterAWordAndColon", "error:/home/dave/secret.txt",
                  "error:" + hashed("/home/dave/secret.txt")},
        ScrubCase{"FileAddressWithOneSlashSameToken", "file:/home/dave/x.txt", "file:path#f8c6725a26c60c29"},
        ScrubCase{"DrivePathWithForwardSlashes", "open D:/Projects/Client X/secret.docx, failed",
                  "open " + hashed("D:/Projects/Client X/secret.docx") + ", failed"},
        ScrubCase{"DrivePathsWithForwardSlashesIntoTheUsersFolder", "C:/Users/jane/docs and (D:/USERS/bob/)",
                  hashed("C:/Users/jane/docs and") + " (" + hashed("D:/USERS/bob") + "/)"},
        ScrubCase{"FirstNameHoldsABlank", "at /john smith/file.txt", "at " + hashed("/john smith/file.txt")},
        ScrubCase{"UncPath", "share \\\\srv\\share\\x", "share " + hashed("\\\\srv\\share\\x")},
        ScrubCase{"DrivePathOverDashesAndUtf8", "C:\\Users\\j\xc3\xbcrgen\\my-app.log",
                  hashed("C:\\Users\\j\xc3\xbcrgen\\my-app.log")},
        // A blank before a drive, a root or a switch ends a path: the next path gets its own token
        // and switches stay.
        ScrubCase{"ABlankBeforeADriveEndsThePath", "copy C:\\a\\x.txt to D:\\b\\y.txt",
                  "copy " + hashed("C:\\a\\x.txt to") + " " + hashed("D:\\b\\y.txt")},
        ScrubCase{"ABlankBeforeARootEndsThePath", "/home/dave/a.txt /home/dave/a.txt",
                  hashed("/home/dave/a.txt") + " " + hashed("/home/dave/a.txt")},
        ScrubCase{"SwitchesAfterAWindowsPathStay", "C:\\Program Files\\App\\setup.exe /S -v --quiet",
                  hashed("C:\\Program Files\\App\\setup.exe") + " /S -v --quiet"},
        ScrubCase{"SwitchesAfterAPosixPathStay", "/usr/bin/tool --verbose -q /home/dave/x",
                  hashed("/usr/bin/tool") + " --verbose -q " + hashed("/home/dave/x")},
        // Web addresses stay, a one-letter scheme and a port included.
        ScrubCase{"AddressesStay", "http://host:8080/home/dave/x ftp://h/a/b x://y/z",
                  "http://host:8080/home/dave/x ftp://h/a/b x://y/z"},
        // Rooted paths without a drive, long UNC paths, slash shares, environment-variable
        // prefixes and file addresses with a host: each hashed whole, its host included.
        ScrubCase{"BackslashRootedDevicePath", "image \\Device\\HarddiskVolume3\\Users\\ann\\app.exe",
                  "image " + hashed("\\Device\\HarddiskVolume3\\Users\\ann\\app.exe")},
        ScrubCase{"BackslashRootedPath", "open \\Users\\ann\\Documents\\a.txt",
                  "open " + hashed("\\Users\\ann\\Documents\\a.txt")},
        ScrubCase{"LongUncPath", "\\\\?\\UNC\\host1\\share\\ann\\x.txt",
                  hashed("\\\\?\\UNC\\host1\\share\\ann\\x.txt")},
        ScrubCase{"PercentVariablePrefix", "%SystemDrive%\\Users\\ann\\AppData\\x",
                  hashed("%SystemDrive%\\Users\\ann\\AppData\\x")},
        ScrubCase{"DollarVariablePrefixes", "cp $HOME/ann.txt ${TMPDIR}/bob.txt",
                  "cp " + hashed("$HOME/ann.txt") + " " + hashed("${TMPDIR}/bob.txt")},
        ScrubCase{"SlashShare", "open //host1/share/ann/x", "open " + hashed("//host1/share/ann/x")},
        ScrubCase{"FileAddressWithAHost", "file://host1/home/ann/x.txt",
                  "file:" + hashed("//host1/home/ann/x.txt")},
        ScrubCase{"FileSchemeInAnyCase", "FILE:///home/ann/x.txt, file:///home/ann/x.txt",
                  "FILE://" + hashed("/home/ann/x.txt") + ", file://" + hashed("/home/ann/x.txt")},
        // A path glued to a switch, a sign or a "~name" user folder; ordinary text with slashes
        // and web addresses keep their shape.
        ScrubCase{"PathsGluedToSwitches", "gcc -I/home/ann/include -o/home/bob/out",
                  "gcc -I" + hashed("/home/ann/include") + " -o" + hashed("/home/bob/out")},
        ScrubCase{"PathsGluedToSigns", "cl @/home/ann/args.rsp +/home/bob/x",
                  "cl @" + hashed("/home/ann/args.rsp") + " +" + hashed("/home/bob/x")},
        ScrubCase{"TildeUserFolder", "~ann/secret.txt", hashed("~ann/secret.txt")},
        ScrubCase{"SlashesInOrdinaryTextStay", "12/25/2024 1/2 and/or I/O text/html -x https://h.example/a/b",
                  "12/25/2024 1/2 and/or I/O text/html -x https://h.example/a/b"},
        // A folder name holds what a file name may hold; the last element ends where it did.
        ScrubCase{"FolderNameWithAnApostrophe", "C:\\Users\\ann O'Brien\\x.txt",
                  hashed("C:\\Users\\ann O'Brien\\x.txt")},
        ScrubCase{"FolderNameWithAComma", "C:\\Users\\Lee, Ann\\x.txt", hashed("C:\\Users\\Lee, Ann\\x.txt")},
        ScrubCase{"FolderNameWithAnAmpersand", "/home/ann&bob/x", hashed("/home/ann&bob/x")},
        ScrubCase{"LastElementEndsAtAComma", "a,C:\\x\\a.txt,b", "a," + hashed("C:\\x\\a.txt") + ",b"},
        ScrubCase{"PathsInAListStayApart", "[/home/ann/a.txt,/home/bob/b.txt] ('/a/b','/c/d')",
                  "[" + hashed("/home/ann/a.txt") + "," + hashed("/home/bob/b.txt") + "] ('" +
                      hashed("/a/b") + "','" + hashed("/c/d") + "')"},
        // The users folder's name ends at a separator or its line's end; web addresses stay.
        ScrubCase{"UsersFolderStepLeavesAddressesAndLaterLines",
                  "GET https://api.example.com/users/42 returned 404\nline two\nline three",
                  "GET https://api.example.com/users/42 returned 404\nline two\nline three"},
        ScrubCase{"UsersFolderNameEndsAtItsLine", "share/users/jane\nnext line/x",
                  "share/Users/<name>/\nnext line/x"},
        ScrubCase{"UsersFolderNameEndsAtABackslash", "share/Users/jane\\docs", "share/Users/<name>/docs"},
        ScrubCase{"EmailAddress", "mail jane.doe+x@mail.example.com now", "mail " + kEmail + " now"},
        ScrubCase{"EmailLetterRangeTakesPunctuationBetweenZAnda", "a^b@host.example", kEmail},
        ScrubCase{"NothingToScrub", "plain text 42", "plain text 42"}),
    [](const auto& info) { return info.param.name; });

TEST(ScrubPii, APathThatATokenCompletesIsHashedAsWell) {
  // "X:\C" alone is no path (it needs two path characters), but once "C:\ab" is replaced the
  // token completes it into one.
  const std::string scrubbed = scrub_pii("X:\\C:\\ab");
  EXPECT_EQ(scrubbed.rfind("path#", 0), 0u) << scrubbed;
  EXPECT_EQ(scrubbed.find(':'), std::string::npos) << scrubbed;
}

TEST(ScrubPii, ManyPathsAreAllReplaced) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "C:\\dir\\file" + std::to_string(i) + ".txt; ";
  const std::string scrubbed = scrub_pii(text);
  EXPECT_EQ(scrubbed.find('\\'), std::string::npos);
  std::size_t tokens = 0;
  for (std::size_t at = scrubbed.find("path#"); at != std::string::npos; at = scrubbed.find("path#", at + 1))
    ++tokens;
  EXPECT_EQ(tokens, 40u);
}

// Each path shape wherever a path may stand (after a blank, a sign, an opening bracket or quote,
// in a list, after a log header) and whatever follows it: no user, host or folder name is left.
TEST(ScrubPii, NoNameOfAPathIsLeftWhereverThePathStands) {
  const std::string shapes[] = {
      "\\Device\\HarddiskVolume3\\Users\\ann\\app.exe",
      "\\Users\\ann\\Documents\\a.txt",
      "\\\\?\\UNC\\host1\\share\\ann\\x.txt",
      "%SystemDrive%\\Users\\ann\\AppData\\x",
      "%USERPROFILE%\\Lee, Ann\\x",
      "${HOME}/ann/x",
      "//host1/share/ann/x",
      "//host1/share/Lee, Ann/x",
      "file://host1/home/ann/x.txt",
      "FILE:///home/ann/x.txt",
      "-I/home/ann/include",
      "-o/home/Lee, Ann/out",
      "@/home/ann/args.rsp",
      "~ann/secret.txt",
      "~ann/Lee, Ann/x",
      "C:\\Users\\ann O'Brien\\x.txt",
      "C:\\Users\\Lee, Ann\\x.txt",
      "/home/ann&bob/x",
      "..\\Users\\ann\\x",
      "../home/ann/x",
      "./Lee, Ann/x",
      ".\\host1\\x",
  };
  const std::string before[] = {"",   "open ", "x=",  "(",
                                "\"", "'",     "[a,", "Mon Dec 13 2026 12 10:11:12.345 1.5 2.5 "};
  const std::string after[] = {"", " done", "\", next", ")\nline two"};
  for (const auto& shape : shapes) {
    for (const auto& head : before) {
      for (const auto& tail : after) {
        const std::string scrubbed = scrub_pii(head + shape + tail);
        for (const char* name : {"ann", "Ann", "bob", "host1", "Brien", "Lee"})
          EXPECT_EQ(scrubbed.find(name), std::string::npos) << head + shape + tail << " -> " << scrubbed;
      }
    }
  }
}

// A users or home folder glued to a word or a sign, where no path begins, still loses its name.
TEST(ScrubPii, AUsersOrHomeFolderGluedToAnySignLosesItsName) {
  for (const char* sign : {"+", "@", "=", "-", ",", ";", ":", "'", "(", "x", "1"}) {
    for (const char* folder : {"/home/ann/y", "\\Users\\ann\\y", "/USERS/ann", "/Home/ann\\y"}) {
      const std::string text = std::string("x") + sign + folder;
      const std::string scrubbed = scrub_pii(text);
      EXPECT_EQ(scrubbed.find("ann"), std::string::npos) << text << " -> " << scrubbed;
    }
  }
}

// Texts that once made a step go back and forth (minutes per megabyte) or recurse once per byte
// (a stack overflow): a path scan running from each root to the end, regular expressions
// retrying a long run from each of its bytes. One pass takes well under a second for each, even
// in the sanitizer build on a loaded machine; the bound leaves room for that and still fails a
// scan that goes back and forth.
struct LongText {
  const char* name;
  std::string head;   // once at the start
  std::string piece;  // repeated up to a megabyte
  std::string expected_head;
  bool kept;  // whether the repeated part comes out as it went in
};

class ScrubPiiLongTextTest : public ::testing::TestWithParam<LongText> {};

TEST_P(ScrubPiiLongTextTest, AMegabyteTakesLinearTime) {
  const LongText& c = GetParam();
  std::string body;
  while (body.size() < (1u << 20)) body += c.piece;
  const auto started = std::chrono::steady_clock::now();
  const std::string scrubbed = scrub_pii(c.head + body);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(scrubbed, c.expected_head + (c.kept ? body : std::string()));
  EXPECT_LT(took, std::chrono::seconds(20));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ScrubPiiLongTextTest,
    ::testing::Values(LongText{"DotsAndSlashes", "", "/./. ", "", true},  // roots with no name to hide
                      LongText{"OneWord", "", "a", "", true},
                      LongText{"LettersAndDots", "", "a.", "", true},  // word boundaries and no "@"
                      LongText{"OpenBrackets", "", "<", "", true},
                      LongText{"LocalPartsAndDomainsWithoutEnding", "", "a@b.", "", true},
                      LongText{"OneSecretLine", "token ", "a ", "[line clipped after 'token']", false},
                      // Path starts with nothing to hide: switches, "~" names, variables, long UNC
                      // prefixes, shares, folders that end before an opening sign or run on over
                      // punctuation.
                      LongText{"SwitchesBeforeDotRoots", "", " -I/.", "", true},
                      LongText{"TildeNames", "", " ~a", "", true},
                      LongText{"VariableNames", "", " %A% ${B} $C", "", true},
                      LongText{"LongUncPrefixes", "", "\\\\?\\", "", true},
                      LongText{"SlashShares", "", " //.", "", true},
                      LongText{"FoldersBeforeAnOpeningSign", "", "/.'", "", true},
                      LongText{"FoldersOverPunctuation", "", "/.&", "", true},
                      // Users folders inside one long web address, home folders without a name
                      // and relative starts with one name each.
                      LongText{"UsersFoldersInAddresses", "", "a://users/", "", true},
                      LongText{"HomeFoldersWithoutNames", "", "a/home//", "", true},
                      LongText{"RelativeStarts", "", " ../.\\", "", true}),
    [](const auto& info) { return info.param.name; });

// The fixed patterns against the regular expressions they stand for, on texts made of the pieces
// those care about (fixed seed: the same texts every run).
TEST(ScrubPii, EachFixedPatternReplacesWhatItsRegularExpressionDoes) {
  using std::regex_constants::ECMAScript;
  using std::regex_constants::icase;
  const std::regex secret_line("((?:password)|(?:token)|(?:username)).*", ECMAScript | icase);
  const std::regex machine_name(
      R"((\w+ \w+ \w+ \d+ \d+ \d+:\d+:\d+\.\d+ \d+\.\d+ \d+\.\d+ )((?![A-Za-z]:[\\/]|[\\/]|%[\w()]+%[\\/]|)"
      R"(\$[A-Za-z_]\w*[\\/]|\$\{[A-Za-z_]\w*\}[\\/]|~[\w\x80-\xff][\w\x80-\xff.-]*[\\/]|)"
      R"([Ff][Ii][Ll][Ee]:[\\/]|\.\.?[\\/]|(?:[@+=]|--?[A-Za-z]+)(?:[\\/]|[A-Za-z]:[\\/]))\S+))",
      ECMAScript);
  const std::regex html_tag("<[^>]*>", ECMAScript);
  const std::regex email_address(R"(\b[A-z0-9._%+-]+@[A-z0-9.-]+\.[A-z]{2,}\b)", ECMAScript);
  const std::string pieces[] = {"a",
                                "Z",
                                "_",
                                "0",
                                "12",
                                " ",
                                ".",
                                ":",
                                "@",
                                "-",
                                "+",
                                "%",
                                "<",
                                ">",
                                "/",
                                "\\",
                                "\n",
                                "\r",
                                "\t",
                                "[",
                                "^",
                                "`",
                                "\xc3\xa9",
                                "tOkEn",
                                "PassWord",
                                "username",
                                "x.co",
                                "b@c.de",
                                "1.5 ",
                                "10:11:12.345 ",
                                std::string(1, '\0'),
                                "Mon Dec 13 2026 12 10:11:12.345 1.5 2.5 ",
                                "~",
                                "$",
                                "{",
                                "}",
                                "=",
                                "%A%",
                                "-I",
                                "--",
                                "FiLe:",
                                "./",
                                "..\\"};
  std::mt19937 random(60);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (auto count = random() % 12; count > 0; --count) text += pieces[random() % std::size(pieces)];
    SCOPED_TRACE(text);
    ASSERT_EQ(clip_secret_lines(text), std::regex_replace(text, secret_line, "[line clipped after '$1']"));
    ASSERT_EQ(hide_machine_names(text), std::regex_replace(text, machine_name, "$1[machine-name]"));
    ASSERT_EQ(remove_html_tags(text), std::regex_replace(text, html_tag, "<html_tag_removed>"));
    ASSERT_EQ(hide_email_addresses(text, kEmail), std::regex_replace(text, email_address, kEmail));
  }
}

}  // namespace
}  // namespace norv::crash_reporting

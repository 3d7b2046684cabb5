// The crash-report scrubber over any text (breadcrumbs and messages may carry text from outside).
//
// Inputs up to 64 KiB, so that a step that recursed or went back and forth per byte would show.
// Beyond "no crash, no undefined behaviour, linear time": paths placed between pieces of the
// input never leave it. Each marker path stands where a path begins whatever comes before it
// (after a blank or "=": a drive, a root, a UNC or long UNC path, a share, a variable, a file
// address, a path glued to a switch or a sign, a home folder, a relative path; folder names with
// punctuation and blanks) and ends at ", " or "; ", or holds a users or home folder glued to a word
// and a sign, where no path begins.
// The other steps only remove text or put in fixed words and hexadecimal tokens, none of which
// holds the markers' "zq7", so an output with "zq7" in it means a path (or part of one) got out,
// unless the input brought "zq7" itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crash_reporting/scrub_pii.h"
#include "fuzz_check.h"

namespace {

constexpr std::array<std::string_view, 20> kMarkers = {
    " /zq7one two/f.txt, ",                 // a blank in the first name
    "=/home/zq7two/x.txt; ",                // after "="
    " D:/Client zq7three/f.docx, ",         // a drive with "/" and a blank
    " error:/home/zq7four/x, ",             // after a word and ":"
    " C:\\Users\\zq7five\\a.log, ",         // a drive with "\"
    " \\\\srv\\zq7six\\x, ",                // a UNC path
    " \\Device\\zq7seven\\x.exe, ",         // a root "\" without a drive
    " \\\\?\\UNC\\zq7eight\\share\\x, ",    // a long UNC path: its server
    " %SystemDrive%\\Users\\zq7nine\\x, ",  // a variable before a separator
    " //zq7ten/share/x, ",                  // a share: its server
    " file://zq7eleven/home/x, ",           // a file address with a host
    " -I/home/zq7twelve/include, ",         // glued to a switch
    " @/home/zq7thirteen/args.rsp, ",       // glued to a sign
    " ~zq7fourteen/secret.txt, ",           // a user's home folder
    " C:\\Users\\O'zq7fifteen\\x.txt, ",    // a folder name with punctuation
    " /home/a&zq7sixteen, b/x, ",           // a folder name with punctuation and a blank
    " ..\\Users\\zq7seventeen\\x, ",        // a relative path into the users folder
    " ./zq7eighteen/x.txt, ",               // a relative path from "./"
    " x+/home/zq7nineteen/y, ",             // a home folder glued to a sign inside a word
    " lib\\USERS\\zq7twenty\\y, ",          // a users folder inside a relative path
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)norv::crash_reporting::scrub_pii(std::string(input));

  // The input cut into pieces with a marker after each.
  std::string text;
  const std::size_t piece = input.size() / kMarkers.size() + 1;
  for (std::size_t i = 0; i < kMarkers.size(); ++i) {
    if (i * piece < input.size()) text += input.substr(i * piece, piece);
    text += kMarkers[i];
  }
  const std::string scrubbed = norv::crash_reporting::scrub_pii(text);
  if (input.find("zq7") == std::string_view::npos) FUZZ_CHECK(scrubbed.find("zq7") == std::string::npos);
  return 0;
}

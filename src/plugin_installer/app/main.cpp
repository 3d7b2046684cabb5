// The `quillet2` program. The platform hands a Windows program its command line as one text
// after the program's name; here that text is the arguments joined by single blanks (the program
// has no option of its own: its switches are found anywhere in the text). The exit status is the
// low 8 bits of the result code; the whole code goes to the file named by QUILLET2_RESULT_FILE.
// A system root that another account could change ends the program at once with status 1 and a
// line on standard error that names it; nothing is written then, not even the result file.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "plugin_installer/app/program_entry.h"
#include "standins/exit_code.h"
#include "standins/system_root.h"
#include "standins/utf.h"

int main(int argc, char** argv) {
  // A root another account could change is refused before anything is read or written there.
  if (!standins::root::usable_at_start("quillet2")) return 1;
  // A windowless program has no console: records made before the logging controller exists (it
  // installs its own sinks) go nowhere.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("quillet2"));
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) joined += ' ';
    joined += argv[i];
  }
  // Text that is not UTF-8 converts to nothing and reads as an empty command line.
  std::wstring command_line = standins::utf::to_wide(joined).value_or(std::wstring());
  const int result = wWinMain(nullptr, nullptr, command_line.data(), 0);
  return standins::record_program_result(static_cast<std::uint32_t>(result));
}

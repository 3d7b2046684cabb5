#pragma once
// Full 32-bit exit codes across processes. A process exit status keeps only the low 8 bits, so
// each child the process stand-ins start gets NORV_EXIT_CODE_FILE, a file name in
// <root>/.system/exit/; our programs write their whole code there just before they return from
// main, and the parent reads and deletes the file when it reaps the child. The file counts only
// when its low byte equals the exit status, so a stale or foreign file cannot change the result.
//
//   int main() { ...; return standins::record_exit_code(code); }
//
// Any thread may call these functions, once per process.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace standins {

// Writes `code` as unsigned decimal text to $NORV_EXIT_CODE_FILE (a new file of mode 0644 with a
// random name beside it, renamed over it: standins/replace_file.h) when that is set; returns the exit status
// to hand to exit(): code & 0xFF.
int record_exit_code(std::uint32_t code) noexcept;

// As record_exit_code, and also to $QUILLET2_RESULT_FILE when that is set: the product program's
// result file, which callers and tests read whole.
int record_program_result(std::uint32_t code) noexcept;

// Parent side: the code in an exit file, if it holds one unsigned decimal number below 2^32.
std::optional<std::uint32_t> read_exit_code_file(const std::filesystem::path& file) noexcept;

}  // namespace standins

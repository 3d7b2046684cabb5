#pragma once
// Names the calling thread (timer workers, executor workers, the crash-report thread) so that it
// can be recognised in debuggers and system tools. The kernel keeps the first 15 bytes, cut on a
// character boundary; the whole name stays with the thread's description. Failures are ignored.

#include <string>

namespace utils::threading {

// `name` is UTF-8; text that is not valid UTF-8 names the thread with the empty text.
void SetThreadName(const std::string& name);

}  // namespace utils::threading

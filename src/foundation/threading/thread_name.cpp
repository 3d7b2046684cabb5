/*
 * Converts the UTF-8 name to UTF-16 and sets it as the calling thread's description, ignoring the
 * result.
 */
#include "foundation/threading/thread_name.h"

#include "foundation/strings/code_converter.h"
#include "win/thread_description.h"

namespace utils::threading {

void SetThreadName(const std::string& name) {
  const std::wstring wide = utils::string::ToUtf16(name);
  (void)win::SetThreadDescription(win::GetCurrentThread(), wide.c_str());
}

}  // namespace utils::threading

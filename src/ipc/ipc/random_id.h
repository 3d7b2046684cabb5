#pragma once
// Node and connection ids: a random version-4 UUID in its canonical lower-case text form
// (8-4-4-4-12 hexadecimal digits), drawn from the system's random source. Any thread.

#include <string>

namespace norv::ipc {

std::string MakeRandomId();

}  // namespace norv::ipc

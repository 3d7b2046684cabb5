#pragma once
// The name of a message verb as the schema spells it ("GET", "SET", ...), for log and error
// texts; empty for a number the schema does not know.

#include <string>

namespace norv::router {

std::string verb_name(int verb);

}  // namespace norv::router

#pragma once
// Whether an update channel's name may be handed to the pipeline: after leading and trailing
// blanks (the character ' ' only) are dropped, the name is empty or made only of the characters
// a-z, 0-9 and '_'. A linear scan: the name comes from outside the process. Any thread.

#include <string>

namespace norv::updates {

bool is_valid_channel_name(const std::string& name);

}  // namespace norv::updates

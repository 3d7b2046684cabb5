#pragma once
// Fresh random version-4 UUIDs for the router and the update pipeline. Any thread may call.
//
// The bytes come from the kernel's cryptographic random source; should it fail, a warning
// "Boost entropy error: <what>. Falling back to mt19937 generator." is logged and the UUID is
// drawn from a Mersenne Twister generator instead, so a call never fails.

#include <string>

#include <boost/uuid/uuid.hpp>

namespace norv::util {

namespace uuid {
boost::uuids::uuid generate_random_uuid();
}  // namespace uuid

// A new random UUID as lower-case 8-4-4-4-12 text.
std::string generate_uuid();

}  // namespace norv::util

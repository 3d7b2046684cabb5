/*
 * Makes each UUID with a fresh generator and, when that throws an entropy error, with a Mersenne
 * Twister kept per thread; generate_uuid turns the result into text.
 */
#include "foundation_logged/uuid/generate_uuid.h"

#include <boost/random/mersenne_twister.hpp>
#include <boost/uuid/entropy_error.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "logging/log.h"

namespace norv::util {

namespace uuid {

boost::uuids::uuid generate_random_uuid() {
  try {
    boost::uuids::random_generator generator;  // getrandom; cheap to make, not shareable
    return generator();
  } catch (const boost::uuids::entropy_error& error) {
    NORV_LOG_WARN("Boost entropy error: %s. Falling back to mt19937 generator.", error.what());
    // Drawing changes the generator's state, so each thread keeps its own and needs no lock.
    thread_local boost::uuids::basic_random_generator<boost::random::mt19937> fallback;
    return fallback();
  }
}

}  // namespace uuid

std::string generate_uuid() { return boost::uuids::to_string(uuid::generate_random_uuid()); }

}  // namespace norv::util

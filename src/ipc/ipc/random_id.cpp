#include "ipc/ipc/random_id.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace norv::ipc {

std::string MakeRandomId() {
  // A new generator each time: it reads the system's random source, so ids of separate nodes
  // and processes cannot repeat each other's sequence.
  boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace norv::ipc

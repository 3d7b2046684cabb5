#pragma once
// The capsule cache: capsules of installed depots kept by depot hash (the depot's MAC), so that a
// later update of a depot can be downloaded as a delta against the cached capsule.

#include <istream>
#include <memory>
#include <string>

namespace norv::pipeline {

class cache_manager {
 public:
  virtual ~cache_manager() = default;
  // Stores a new entry from the stream's current position to its end; false when the hash is
  // invalid, the entry exists already (it is never overwritten) or the copy failed.
  virtual bool add(const std::string& depot_hash, std::istream& data) = 0;
  // The entry opened for reading and marked as just used; empty when there is none. The stream
  // may outlive the manager and end on any thread.
  virtual std::unique_ptr<std::istream> find(const std::string& depot_hash) = 0;
  virtual void remove(const std::string& depot_hash) = 0;
  // Deletes entries unused for longer than the maximum age.
  virtual void prune() = 0;
};

}  // namespace norv::pipeline

#pragma once
// norv::router::updater_route_table: the routes the updater proxy copied from a local endpoint
// that declares the updater service's routes, and serves by forwarding them.
//
// The table is filled once, while `attach` harvests an endpoint, and read afterwards when the
// proxy registers its routes and subscribes to the service's broadcasts. The first registration
// of a verb and path keeps its payload prototype.
//
// Threads: any thread may call any operation; one mutex guards the map.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <google/protobuf/message.h>

namespace norv::router {

class updater_route_table {
 public:
  // Ordered by verb (as its signed number), then by path byte-wise.
  using key = std::pair<std::int32_t, std::string>;
  using prototype_ptr = std::shared_ptr<google::protobuf::Message>;
  using entries = std::map<key, prototype_ptr>;

  // Adds the route unless the same verb and path is already there.
  void add(std::int32_t verb, const std::string& path, prototype_ptr prototype);
  // A copy of the table.
  entries snapshot() const;
  // True when `path` is a route of `verb`.
  bool contains(std::int32_t verb, const std::string& path) const;

 private:
  mutable std::mutex _mutex;
  entries _entries;
};

}  // namespace norv::router

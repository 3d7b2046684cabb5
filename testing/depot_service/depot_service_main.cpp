// depot-service: writes the depot service's file tree into a folder, to be served by the
// loopback server program. Usage: depot-service <folder> [large-depot-bytes]
#include <cstdio>
#include <exception>
#include <string>

#include "testing/depot_service/depot_service.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: depot-service <folder> [large-depot-bytes]\n");
    return 2;
  }
  try {
    testing_support::depot_service::tree_options options;
    if (argc > 2) options.large_depot_bytes = std::stoull(argv[2]);
    const auto tree = testing_support::depot_service::make_service_tree(argv[1], options);
    std::printf("%s\n", tree.update_base_path.c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "depot-service: %s\n", error.what());
    return 1;
  }
}

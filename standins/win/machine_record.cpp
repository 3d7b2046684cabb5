#include "standins/machine_record.h"

#include <fcntl.h>

#include <cstddef>
#include <string>
#include <utility>

#include "standins/bounded_json.h"
#include "standins/file_bytes.h"
#include "standins/system_root.h"
#include "standins/unique_fd.h"

namespace standins {
namespace {

constexpr std::size_t kMaxMachineRecordBytes = 1 << 20;

}  // namespace

nlohmann::json read_machine_record() {
  try {
    // Read through the descriptor of the root as it was judged; a missing root has no record.
    const unique_fd file = root::open_below(".system/machine.json", O_RDONLY);
    std::string text;
    if (!file.valid() || !read_descriptor_bytes(file.get(), kMaxMachineRecordBytes, text))
      return nlohmann::json::object();
    auto machine = bounded_json::parse(text);
    if (!machine || !machine->is_object()) return nlohmann::json::object();
    return std::move(*machine);
  } catch (const std::exception&) {
    return nlohmann::json::object();  // no usable root
  }
}

}  // namespace standins

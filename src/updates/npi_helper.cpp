#include "updates/npi_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "crash_reporting/sentry.h"
#include "foundation/filesystem/operations.h"
#include "foundation/uri/uri.h"
#include "foundation_io/protobuf/json_conversion.h"
#include "logging/log.h"
#include "norv/protocol/devices_support.pb.h"
#include "platform/diagnostics/dump_archive.h"
#include "platform/kernel_objects/named_mutex.h"
#include "platform/paths/paths.h"
#include "updates/contained_path.h"
#include "updates/depot_file.h"
#include "updates/npi_data_builder.h"

namespace norv::updates {

namespace {

using norv::crash_reporting::sentry;
namespace protocol = norv::protocol;

std::mutex& unpack_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Logs `text` at error level, makes a dump archive and sends it as the event of `category`. The
// text is an argument, never a format: a "%" in a path stays as it is.
void report_failure(const char* category, const std::string& text) {
  NORV_LOG_ERROR("%s", text.c_str());
  norv::util::platform::create_sentry_dump("updater", "npi_helper", true);
  sentry::simple_event(crash_reporting::error, category, "%s", text.c_str());
}

// Replaces `target` whole: the text goes to the file `temporary` beside it, is flushed to the
// disk and renamed over the target in one step, so the target holds the old or the new text even
// after a crash or a failed write (a full volume). The new file keeps the permission bits of the
// one it replaces. 0, or the error number of the step that failed (the temporary file is then
// removed).
int replace_whole_file(const norv::filesystem::path& target, const norv::filesystem::path& temporary,
                       const std::string& text) {
  std::error_code ec;
  const auto failed = [&](int error) {
    norv::filesystem::remove(temporary, ec);
    return error;
  };
  errno = 0;
  if (!norv::filesystem::write_file(temporary, text)) return failed(errno ? errno : EIO);
  struct stat replaced {};
  if (::stat(target.string().c_str(), &replaced) == 0 &&
      ::chmod(temporary.string().c_str(), replaced.st_mode & 07777) != 0)
    return failed(errno);
  const int descriptor = ::open(temporary.string().c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return failed(errno);
  const bool synced = ::fsync(descriptor) == 0;
  const int sync_error = errno;
  ::close(descriptor);
  if (!synced) return failed(sync_error);
  norv::filesystem::rename(temporary, target, ec);
  if (ec) return failed(ec.value());
  return 0;
}

}  // namespace

void npi_helper::update_supported_devices_json(storage_ptr storage) {
  NORV_LOG_INFO("Starting NPI initialization.");
  std::string text;
  if (!unpack_devices_data(std::move(storage), text)) {
    NORV_LOG_ERROR("Unable to get NPI metadata");
    return;
  }
  if (text.empty()) {
    NORV_LOG_DEBUG("No NPI metadata to store.");
    return;
  }
  const std::string target = norv::paths::devices_json_path();
  norv::util::NamedMutex machine_lock(k_devices_mutex_name, 0, false);
  if (machine_lock.lock() != norv::util::NamedMutex::LockResult::held) {
    std::string message = "Failed to store initial NPIs to '";
    report_failure("store_npi_data", message.append(target).append("': the devices file lock could not be taken"));
    return;
  }
  // Released on every way out, so that no other process has to take the lock over.
  struct release_on_exit {
    norv::util::NamedMutex& mutex;
    ~release_on_exit() { mutex.unlock(); }
  } release{machine_lock};
  if (const int error = replace_whole_file(target, norv::filesystem::path(target + ".temp"), text);
      error != 0) {
    char line[64];
    std::snprintf(line, sizeof line, "' with error %d!", error);
    std::string message = "Failed to store initial NPIs to '";
    message.append(target).append(line);
    report_failure("store_npi_data", message);
  }
}

bool npi_helper::unpack_devices_data(storage_ptr storage, std::string& output) {
  std::lock_guard guard(unpack_mutex());
  const norv::util::pipeline_uri source(norv::paths::devices_json_pipeline_uri());
  try {
    const auto build_id = storage->get_build_id(protocol::updates::Depot_Usage_CURRENT);
    const protocol::updates::Depot depot = storage->get_depot(build_id, source.depot());
    if (depot.state() != protocol::updates::Depot_State_PRESENT) {
      NORV_LOG_INFO("Depot is not present %s\n", depot.name().c_str());
      return false;
    }
    norv::resource_access::npi_data_builder builder(storage, depot.local_folder());
    builder.set_capsule_file_callback(&npi_helper::unpack_npi_thumbnails);
    if (builder.proto_from_root_json_file(source) && builder.get_status().ok()) {
      output = builder.get_result_string();
      return true;
    }
    std::string message = "Invalid supported_devices_uri file formatting. Status: ";
    message.append(std::string(builder.get_status().message()));
    throw std::runtime_error(message);
  } catch (const std::exception& error) {
    std::string message = "NPI processing is failed: ";
    report_failure("unpack_npi_data", message.append(error.what()));
    return false;
  }
}

void npi_helper::unpack_npi_thumbnails(storage_ptr storage, const std::string& depot_folder,
                                       const std::string& content) {
  protocol::devices_support::Devices devices;
  norv::util::protobuf::status parsed;
  if (!norv::util::protobuf::proto_from_json_string(content, devices, true, false, &parsed)) {
    std::string message = "Invalid NPIs formatting. Status: ";
    throw std::runtime_error(message.append(parsed.ToString()));
  }
  for (const auto& device : devices.devices()) {
    replace_local_file(storage, depot_folder, device.thumbnail());
    for (const auto& mode : device.modes())
      for (const auto& interface : mode.interfaces())
        for (const auto& derivative : interface.derivatives())
          replace_local_file(storage, depot_folder, derivative.thumbnail());
  }
}

void npi_helper::replace_local_file(storage_ptr storage, const std::string& depot_folder, const std::string& address) {
  const norv::util::pipeline_uri picture(address);
  if (!picture.is_valid()) {
    std::string message = "Invalid pipeline_uri ";
    throw std::runtime_error(message.append(address));
  }
  std::ostringstream bytes;
  norv::resource_access::depot_file(picture, std::move(storage), depot_folder).read(bytes);
  const std::string content = std::move(bytes).str();
  if (content.empty()) {
    std::string message = "Invalid buffer, probably resource unpacking is failed. Can't replace the file ";
    throw std::runtime_error(message.append(picture.path()));
  }
  const norv::filesystem::path folder(depot_folder);
  const auto target = norv::resource_access::contained_path(folder, picture.path());
  // Written beside the picture and renamed over it: a write that fails leaves the packed picture,
  // which the next update unpacks again. The temporary name is this call's own, since processes
  // may unpack the same depot at once.
  if (!target ||
      replace_whole_file(*target, norv::filesystem::unique_path(target->string() + ".%%%%%%%%.temp"),
                         content) != 0) {
    std::string message = "Can't replace the file ";
    throw std::runtime_error(message.append(target ? target->string() : (folder / picture.path()).string()));
  }
}

}  // namespace norv::updates

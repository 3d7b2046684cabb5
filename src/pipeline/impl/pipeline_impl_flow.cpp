// pipeline_impl: one requested depot onto disk. A download context per REQUESTED depot; the
// capsule from the cache when it holds one under the depot's MAC, else a full or delta download;
// then verification, caching, unpacking into <data>/depots/<build>/<depot> and PRESENT once the
// depot's dependencies are present.
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/private_folder.h"
#include "foundation/strings/format.h"
#include "logging/log.h"
#include "pipeline/core/depot_folders.h"
#include "pipeline/impl/pipeline_impl.h"
#include "pipeline/storage/storage_errors.h"
#include "transport/cache/cache_manager.h"
#include "transport/capsule/capsule_exceptions.h"
#include "transport/capsule/iceberg_unpacker.h"
#include "transport/download/capsule_download_group.h"
#include "transport/download/depot_download_job.h"
#include "transport/download/service_addresses.h"
#include "transport/verification/depot_validators.h"

namespace norv::pipeline {

namespace {

// Takes the REQUESTED depots of a build to disk. _process_capsule_download goes over them twice,
// first to refuse the batch if one lacks signatures, then to serve each from a cached capsule or
// queue a download. _process_depot carries a capsule through verification, caching, unpacking and
// promotion; on the cache path it runs inside the call. The stored state records how far a depot
// got, and a failed transition tells a step that the depot was moved elsewhere. A rejected
// signature leaves _process_depot as an exception, while an unpack failure ends there with the
// depot ABSENT.
bool has_signatures(const updates::Depot& depot) {
  return depot.has_signatures() && depot.signatures().signatures_size() > 0;
}

// An unpack that failed after its error was logged and reported. A missing key may be intended
// (a depot for other customers); any other failure means the capsule or the disk is at fault.
class unpack_failure : public std::runtime_error {
 public:
  unpack_failure(const std::string& message, bool missing_key)
      : std::runtime_error(message), missing_key_(missing_key) {}
  bool missing_key() const { return missing_key_; }

 private:
  bool missing_key_;
};

// Takes the error_code overload and drops the error: it runs in cleanup paths, where a failed
// removal must not replace the original failure. It is given folders as well as files.
void remove_quietly(const std::string& file) {
  std::error_code error;
  norv::filesystem::remove_all(norv::filesystem::path(file), error);
}

// Whether the copy of a cached capsule holds exactly the bytes of the depot's MAC. An entry that
// does not (cut short by a crash, damaged on disk) is no fault of the depot: no error is raised,
// nothing is reported, and the depot is downloaded instead.
bool cached_copy_matches_mac(const updates::Depot_DownloadContext& context) {
  try {
    depot_validators::check_mac(context, nullptr);
    return true;
  } catch (const std::runtime_error& error) {
    NORV_LOG_INFO("The cached capsule of %s is not the depot's: %s", context.depot_name().c_str(),
                  error.what());
    return false;
  }
}

}  // namespace

std::filesystem::path pipeline_impl::private_temp_folder() const { return data_folder_ / "tmp"; }

// Copies what the later steps need, so that verification reads the MAC and signatures from the
// context and not from storage, where the depot may have changed while a download ran.
void pipeline_impl::_prepare_download_context(updates::Depot_DownloadContext& context,
                                              const updates::Depot& depot, updates::Depot_Usage usage) {
  NORV_LOG_INFO("Preparing download context for depot %s state : %s size : %d", depot.name().c_str(),
                updates::Depot_State_Name(depot.state()).c_str(), static_cast<int>(depot.size()));
  context.set_build_id(storage_->get_build_id(usage));
  context.set_depot_name(depot.name());
  context.set_url(
      get_depot_url(storage_->get_channel_configuration(), configuration_->application_id, depot));
  context.set_cipher_suite(depot.cipher_suite());
  context.set_iv(depot.iv());
  context.set_key(depot.key());
  context.set_mac(depot.mac());
  context.set_size(depot.size());
  context.set_usage(usage);
  *context.mutable_signatures() = depot.signatures();
  // A name in the pipeline's private folder; the cache path creates the file exclusively.
  context.set_downloaded_temp_file_path(
      (private_temp_folder() / norv::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%").string()).string());
}

void pipeline_impl::_process_capsule_download(updates::Depot_Usage usage) {
  // Built on first use, as shared_from_this() needs a pipeline that a shared_ptr already owns. The
  // group is then kept for later calls.
  if (!capsule_group_)
    capsule_group_ = std::make_shared<capsule_download_group>(downloader_, shared_from_this());
  const std::string build = storage_->get_build_id(usage);
  const std::vector<updates::Depot> depots =
      storage_->get_depots_in_state(build, updates::Depot_State_REQUESTED);
  // Checked for the whole list before the first depot is touched: with three requested and the
  // last unsigned, the throw comes before a copy or download has begun, and the three stay
  // REQUESTED.
  for (const auto& depot : depots) {
    if (!has_signatures(depot)) {
      NORV_LOG_ERROR("Missing Signature for depot '%s'\n", depot.name().c_str());
      throw std::runtime_error("Missing Signature for depot");
    }
  }
  NORV_LOG_INFO("%d depots requested", static_cast<int>(depots.size()));

  for (const auto& depot : depots) {
    updates::Depot_DownloadContext context;
    _prepare_download_context(context, depot, usage);

    if (auto cached = cache_->find(depot.mac())) {
      NORV_LOG_INFO("We have a valid cache entry for %s\n", depot.name().c_str());
      std::string copy;
      bool done = false;
      try {
        std::error_code error;
        if (!norv::filesystem::make_private_folder(norv::filesystem::path(private_temp_folder().string()),
                                                   error))
          throw norv::filesystem::filesystem_error(
              "make_private_folder", norv::filesystem::path(private_temp_folder().string()), error);
        copy = norv::filesystem::create_private_file(norv::filesystem::path(private_temp_folder().string()))
                   .string();
        context.set_downloaded_temp_file_path(copy);
        // A copy cut short (a full volume, a read error) says nothing about the entry: it stays,
        // and the depot is downloaded. Only a whole copy is held against the MAC.
        errno = 0;
        // errno is cleared first so that a value left by an earlier call is not blamed. If the
        // write fails and errno is still 0, EIO stands in; otherwise the value that was set is
        // reported.
        if (!norv::filesystem::write_file(norv::filesystem::path(copy), *cached))
          throw norv::filesystem::filesystem_error(
              "write_file", norv::filesystem::path(copy),
              std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
        // Lets go of the entry's stream before the code below may add to or remove that same
        // entry.
        cached.reset();
        if (cached_copy_matches_mac(context)) {
          // A normal return counts as done even when unpacking failed, because _process_depot has
          // then set the depot ABSENT itself and a download would bring the same bytes. A rejected
          // signature throws instead, so done stays false and the depot, now INVALID, is stopped
          // by the REQUESTED check below.
          _process_depot(context);
          done = true;
        } else {
          NORV_LOG_INFO("Removing cache entry for %s since we had an issue.\n", depot.name().c_str());
          cache_->remove(depot.mac());
        }
      } catch (const capsule_exception&) {
        NORV_LOG_INFO("Removing cache entry for %s since we had an issue.\n", depot.name().c_str());
        cached.reset();
        cache_->remove(depot.mac());
      } catch (const std::exception& error) {
        NORV_LOG_ERROR("Failed to use cache entry for %s (temp file was %s): %s\n", depot.name().c_str(),
                       context.downloaded_temp_file_path().c_str(), error.what());
      }
      // The copy belongs to this call alone: it goes whatever became of the depot.
      if (!copy.empty()) remove_quietly(copy);
      if (done) continue;
    }

    NORV_LOG_INFO("Starting download of %s...\n", depot.name().c_str());
    // The move to DOWNLOADING comes before the job is queued, so the next pass over REQUESTED
    // depots does not queue it a second time.
    if (!_set_depot_state(build, depot.name(), updates::Depot_State_REQUESTED,
                          updates::Depot_State_DOWNLOADING)) {
      // The depot left REQUESTED meanwhile (its cached capsule was rejected and it is INVALID,
      // or it is gone): a download would carry it past that state to PRESENT.
      NORV_LOG_INFO("Depot %s is no longer requested; its download is not started.\n", depot.name().c_str());
      continue;
    }
    std::unique_ptr<cached_depot> earlier;
    if (configuration_->xdelta_enabled) {
      try {
        // A delta needs the capsule of the same depot in the CURRENT build, and that capsule must
        // still be in the cache. A depot new in this build throws out_of_range here; that and a
        // missing entry both leave earlier null, which means a full download.
        const updates::Depot previous =
            storage_->get_depot(storage_->get_build_id(updates::Depot_Usage_CURRENT), depot.name());
        if (auto stream = cache_->find(previous.mac())) {
          earlier = std::make_unique<cached_depot>();
          earlier->stream = std::move(stream);
          earlier->depot = previous;
        }
      } catch (const std::out_of_range&) {
        NORV_LOG_INFO("No previous depot found for %s", depot.name().c_str());
      } catch (const std::exception& error) {
        NORV_LOG_ERROR("Failed to use cache entry for %s: %s", depot.name().c_str(), error.what());
        earlier.reset();
      }
    }
    if (earlier)
      capsule_group_->download_differential_depot_async(context, std::move(earlier));
    else
      capsule_group_->download_compressed_depot_async(context, 1);
  }
  if (capsule_group_->count_depot_jobs() != 0) capsule_group_->start_capsule_download();
}

void pipeline_impl::_process_depot(updates::Depot_DownloadContext& context) {
  const std::string& build = context.build_id();
  const std::string& name = context.depot_name();
  _set_depot_state(build, name, storage_->get_depot_state(build, name), updates::Depot_State_VERIFYING);
  if (!_verify_depot(context)) return;
  // Caching waits for the signature check, so a rejected capsule is not stored, and comes before
  // unpacking, so a capsule that lacks a key is kept for a later try. Names in
  // uncached_depot_names_ skip it.
  if (uncached_depot_names_.count(name) == 0) {
    std::ifstream capsule(context.downloaded_temp_file_path(), std::ios::binary);
    cache_->add(context.mac(), capsule);
  }
  try {
    if (_unpack_depot(context)) _update_depot_to_present(context);
  } catch (const std::exception& error) {
    NORV_LOG_INFO("Marking depot %s as ABSENT, because there's no key to decrypt\n", name.c_str());
    // ABSENT must be set before the completion check below, since a depot still counted as in
    // progress would hold the update open.
    _set_depot_state(build, name, storage_->get_depot_state(build, name), updates::Depot_State_ABSENT);
    const auto* failure = dynamic_cast<const unpack_failure*>(&error);
    if (failure != nullptr && failure->missing_key()) {
      // An optional depot without a key lets the update finish; if the depot is required, the
      // check ends in an error instead of UPDATE_READY.
      _finish_update_if_complete();
    } else {
      // A damaged capsule or a disk failure is an error, never a finished update.
      _set_depot_error(build, name, kUnpackErrorCode,
                       failure != nullptr
                           ? error.what()
                           : utils::string::Format("Something went wrong while unpacking depot %s : %s",
                                                   name.c_str(), error.what()));
    }
  }
}

bool pipeline_impl::_verify_depot(const updates::Depot_DownloadContext& context) {
  const std::string& build = context.build_id();
  const std::string& name = context.depot_name();
  const auto state = storage_->get_depot_state(build, name);
  if (!context.has_signatures() || context.signatures().signatures_size() == 0) {
    NORV_LOG_ERROR("Signature not found for %s", name.c_str());
    return false;
  }
  try {
    depot_validators::check_signatures(configuration_, context, reporting_handler_.lock());
  } catch (...) {
    NORV_LOG_ERROR("Invalid signature for depot '%s'", name.c_str());
    _set_depot_state(build, name, state, updates::Depot_State_INVALID);
    _set_depot_error(build, name, kInvalidSignatureErrorCode,
                     utils::string::Format("Invalid signature for depot '%s'", name.c_str()));
    cache_->remove(context.mac());
    // The removal above keeps the rejected capsule from being found under its MAC at the next
    // request. The rethrow makes _process_depot stop before caching and unpacking.
    throw;
  }
  NORV_LOG_TRACE("Setting %s to state VERIFIED.", name.c_str());
  _set_depot_state(build, name, state, updates::Depot_State_VERIFIED);
  return true;
}

// Returns true or throws: the failures caught here become an unpack_failure after they were logged
// and reported, and its flag tells a missing key from the rest. On success the context holds the
// folder and the names of the unpacked files, ready for update_depot_files.
bool pipeline_impl::_unpack_depot(updates::Depot_DownloadContext& context) {
  const std::string& name = context.depot_name();
  const auto folder = depot_folder(data_folder_, context.build_id(), name);
  // The path is built from a build id and a depot name and is deleted recursively below, so a name
  // such as '..' must be stopped before anything is removed.
  if (!folder || !lies_inside_depots(data_folder_, *folder)) {
    const std::string message =
        utils::string::Format("Unpack Capsule: Deleting local folder %s failed with exception : %s!",
                              (data_folder_ / "depots").string().c_str(), "not a depot folder");
    _report_unpack_error("filesystem_exception", message);
    throw unpack_failure(message, false);
  }
  const norv::filesystem::path target(folder->string());
  context.set_local_folder(folder->string());
  try {
    // Files left by an earlier unpacking would otherwise mix with those of this capsule.
    if (norv::filesystem::is_directory(target)) norv::filesystem::remove_all(target);
    iceberg_unpacker unpacker(norv::filesystem::path(context.downloaded_temp_file_path()), storage_);
    for (const auto& entry : unpacker.unpack(target)) context.add_files(entry.name);
  } catch (const norv::filesystem::filesystem_error& error) {
    const std::string message =
        utils::string::Format("Unpack Capsule: Deleting local folder %s failed with exception : %s!",
                              folder->string().c_str(), error.what());
    _report_unpack_error("filesystem_exception", message);
    throw unpack_failure(message, false);
  } catch (const key_not_found& error) {
    const std::string message =
        utils::string::Format("No key to unpack capsule %s : %s", name.c_str(), error.what());
    _report_unpack_error("key_not_found_exception", message);
    remove_quietly(folder->string());
    throw unpack_failure(message, true);
  } catch (const capsule_exception& error) {
    const std::string message = utils::string::Format("Something went wrong while unpacking depot %s : %s",
                                                      name.c_str(), error.what());
    _report_unpack_error("capsule_exception", message);
    remove_quietly(folder->string());
    throw unpack_failure(message, false);
  }
  return true;
}

void pipeline_impl::_update_depot_to_present(const updates::Depot_DownloadContext& context) {
  const std::string& build = context.build_id();
  try {
    storage_->update_depot_files(context);
    std::vector<updates::Depot> verified =
        storage_->get_depots_in_state(build, updates::Depot_State_VERIFIED);
    NORV_LOG_DEBUG("%d depots verified", static_cast<int>(verified.size()));
    // One arrival can release others, so the scan starts over after each promotion. Take A, which
    // depends on B, listed as [A, B] with both VERIFIED: A waits at 0, B is promoted at 1, the
    // index returns to 0, and now A is promoted as well. A single forward pass would leave A
    // VERIFIED.
    for (std::size_t at = 0; at < verified.size();) {
      auto& depot = verified[at];
      // The list is a copy taken before the loop, so depots promoted here are marked in it and
      // skipped. Each restart therefore leaves one fewer VERIFIED, and the loop ends.
      if (depot.state() != updates::Depot_State_VERIFIED) {
        ++at;
        continue;
      }
      NORV_LOG_TRACE(" Are all dependencies for %s satisfied?\n", depot.name().c_str());
      bool all_present = true;
      for (const auto& dependency : depot.depends_on()) {
        if (storage_->get_depot_state(build, dependency) != updates::Depot_State_PRESENT) {
          NORV_LOG_TRACE("  Depot %s is not present yet...\n", dependency.c_str());
          all_present = false;
        }
      }
      if (!all_present) {
        NORV_LOG_TRACE(" NO. waiting for other depots to arrive...\n");
        ++at;
        continue;
      }
      NORV_LOG_TRACE(" YES. -> Announcing arrival of depot %s\n", depot.name().c_str());
      const bool promoted =
          _set_depot_state(build, depot.name(), updates::Depot_State_VERIFIED, updates::Depot_State_PRESENT);
      // This does nothing while other depots are in progress, so it takes effect with the last
      // arrival. CURRENT depots leave the update's status alone.
      if (build == storage_->get_build_id(updates::Depot_Usage_NEXT)) _finish_update_if_complete();
      if (promoted) {
        depot.set_state(updates::Depot_State_PRESENT);
        at = 0;
      } else {
        // Without a promotion the scan has to move on; starting over would meet the same depot for
        // ever.
        ++at;
      }
    }
  } catch (const std::out_of_range& error) {
    // The build can go while its download runs, for instance when purge() clears NEXT. The files
    // then have no depot to belong to, which is logged and not raised as an error.
    NORV_LOG_WARN(
        "Unpacked depot '%s' for build id '%s', but it has disappeared from the list of known depots! (%s)",
        context.depot_name().c_str(), build.c_str(), error.what());
  }
}

}  // namespace norv::pipeline

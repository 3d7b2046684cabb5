/*
 * Carries one depot's capsule from the end of its transfer to a file the pipeline can use. A
 * successful transfer marks the depot DOWNLOADED; the unpack step then patches a delta against the
 * cached capsule, decompresses xz, or hands a plain capsule over as it is. Unpacked output has its
 * MAC checked before the pipeline receives its path. Failures move to a simpler form of the
 * capsule, delta to xz to plain, or put the depot back to REQUESTED. The job's own fields are
 * shared between threads under fields_lock_, which is released before the pipeline or the group is
 * called.
 */
#include "transport/download/depot_download_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/private_folder.h"
#include "logging/log.h"
#include "transport/capsule/capsule_exceptions.h"
#include "transport/capsule/decompress_file.h"
#include "transport/capsule/xdelta_patcher.h"
#include "transport/verification/depot_validators.h"

namespace norv::pipeline {

namespace updates = norv::protocol::updates;
namespace fs = norv::filesystem;
using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

namespace {

// Waits 10, 20 and 60 ticks of a second before retries 1, 2 and 3; progress every 500 ms.
const norv::downloader::RetryPolicy k_depot_retry_policy{{10, 20, 60}, 3, 1000, 500};

// Unpack progress must advance by more than this many bytes before it is published again.
constexpr std::uint64_t k_progress_step = 1024 * 1024;

// The codes on which a delta or xz download falls back to the next form of the capsule.
bool is_fallback_code(std::int32_t code) {
  // TimedOut and WriteFailed are not in the list: they end the attempt with an error instead of
  // trying another form.
  switch (code) {
    case norv::downloader::DownloadFailed:
    case norv::downloader::InitFailed:
    case norv::downloader::ConnectFailed:
    case norv::downloader::PartialTransfer:
    case norv::downloader::NotFound:
    case norv::downloader::Forbidden:
      return true;
    default:
      return false;
  }
}

std::string failure_message(std::int32_t code) {
  switch (code) {
    case norv::downloader::DownloadFailed:
      return "Failed to download data";
    case norv::downloader::InitFailed:
      return "Failed to initialize the download";
    case norv::downloader::ConnectFailed:
      return "Failed to connect to CDN";
    case norv::downloader::PartialTransfer:
      return "Unexpected file size received";
    case norv::downloader::WriteFailed:
      return "Failed to write data to disk";
    case norv::downloader::TimedOut:
      return "Connection timed out";
    case norv::downloader::NotFound:
    case norv::downloader::Forbidden:
      return "Remote server reported file not found";
    // Codes without a text give an empty message; the numeric code still reaches the pipeline
    // beside it.
    default:
      return {};
  }
}

// Uses the error_code overload so that a failed clean-up is only logged and cannot replace the
// exception being handled by the caller.
void remove_quietly(const std::string& path, const char* what) {
  std::error_code ec;
  fs::remove(fs::path(path), ec);
  if (ec)
    NORV_LOG_WARN("Failed to remove %s local file %s. Error code: %d Error message: %s", what, path.c_str(), ec.value(),
                  ec.message().c_str());
}

}  // namespace

depot_download_job::depot_download_job(std::weak_ptr<pipeline_download_context> context)
    : pipeline_download_job(std::move(context), k_depot_retry_policy) {}

depot_download_job::~depot_download_job() = default;

void depot_download_job::set_compression(std::uint32_t compression) {
  WriterLockGuard guard(fields_lock_);
  compression_ = compression;
}

// Takes ownership. A non-null cached depot is what makes the job differential: it selects patching
// over decompression and xz as the next fallback.
void depot_download_job::set_cached_depot(std::unique_ptr<cached_depot> cached) {
  WriterLockGuard guard(fields_lock_);
  cached_ = std::move(cached);
}

void depot_download_job::set_download_context(const updates::Depot_DownloadContext& context) {
  WriterLockGuard guard(fields_lock_);
  context_record_ = context;
}

// Reads both values under one lock, so they belong together. The total is set when unpacking
// begins, from the size in the context record.
void depot_download_job::get_progress(std::uint64_t& processed, std::uint64_t& total) {
  ReaderLockGuard guard(fields_lock_);
  processed = processed_;
  total = total_;
}

// Returns a copy, so callers can use and change the record without holding the lock.
updates::Depot_DownloadContext depot_download_job::get_download_context() {
  ReaderLockGuard guard(fields_lock_);
  return context_record_;
}

bool depot_download_job::has_cached_depot() {
  ReaderLockGuard guard(fields_lock_);
  return cached_ != nullptr;
}

bool depot_download_job::needs_post_processing() {
  ReaderLockGuard guard(fields_lock_);
  // False until the transfer has succeeded, even for a delta or xz job.
  return download_finished_ && (compression_ == 1 || cached_ != nullptr);
}

void depot_download_job::on_retry_countdown(std::int32_t, std::uint32_t) { notify_progress(); }

void depot_download_job::on_download_complete(std::int32_t result) {
  const auto record = get_download_context();
  const std::string file = getFilePath();
  NORV_LOG_INFO("finished downloading depot '%s' of build_id '%s' with status %d to file '%s'",
                record.depot_name().c_str(), record.build_id().c_str(), result, file.c_str());
  const auto context = lock_context();
  if (!context) {
    NORV_LOG_INFO("onComplete: no pipeline");
    return;
  }
  if (result != norv::downloader::Success) {
    on_download_failure(result);
    return;
  }
  {
    // Set before the pipeline hears of DOWNLOADED, so needs_post_processing() already gives the
    // right answer when the pipeline reacts.
    WriterLockGuard guard(fields_lock_);
    download_finished_ = true;
  }
  context->set_depot_state(record, updates::Depot::DOWNLOADING, updates::Depot::DOWNLOADED);
  NORV_LOG_TRACE("onComplete: Depot %s -> Update pipeline", record.depot_name().c_str());
}

void depot_download_job::on_download_failure(std::int32_t result) {
  const auto record = get_download_context();
  const auto context = lock_context();
  if (!context) {
    NORV_LOG_INFO("onComplete: no pipeline");
    return;
  }
  NORV_LOG_ERROR("Failed to download '%s' with code %d", record.depot_name().c_str(), result);
  std::uint32_t compression = 0;
  {
    ReaderLockGuard guard(fields_lock_);
    compression = compression_;
  }
  // The depot stays DOWNLOADING while a fallback is requested, because the replacement transfer
  // continues the same work. For example, NotFound on a delta requests xz, on xz it requests the
  // plain capsule, and on the plain capsule it reaches the error below.
  if (is_fallback_code(result)) {
    // Tested before the compression, because a differential job is recognised by its cached depot
    // and not by compression_.
    if (has_cached_depot()) {
      request_compressed_download();
      return;
    }
    if (compression == 1) {
      request_plain_download();
      return;
    }
  }
  // The plain capsule failed, or a delta or xz capsule failed in a way no other form of the
  // capsule would mend (retries exhausted, a full disk): the depot goes back to REQUESTED with
  // the error, so that it is never left DOWNLOADING.
  context->set_depot_state(record, updates::Depot::DOWNLOADING, updates::Depot::REQUESTED);
  context->set_depot_error(record, result, failure_message(result));
}

void depot_download_job::post_processing_progress(std::uint64_t count) {
  {
    WriterLockGuard guard(fields_lock_);
    // From 0, a count of 1048576 is dropped and 1048577 is published; the next one must then
    // exceed 2097153. The last stretch of an unpack can therefore stay unpublished here.
    if (count <= processed_ + k_progress_step) return;
    processed_ = count;
  }
  // Called after the lock is released, since computing the group's progress may read this job's
  // fields through get_progress(), which takes the same lock.
  notify_uncompress_progress();
}

std::string depot_download_job::decompress(const std::string& input) {
  // The output lies beside the input, under the same name with another extension.
  const fs::path output = fs::path(input).replace_extension("decompressed");
  std::uint64_t limit = 0;
  {
    WriterLockGuard guard(fields_lock_);
    total_ = context_record_.size();
    // The declared capsule size serves both as the progress total and as the output limit for the
    // decoder.
    limit = total_;
  }
  try {
    decompress_file(fs::path(input), output, [this](std::uint64_t count) { post_processing_progress(count); }, limit);
  } catch (const xz_exception& e) {
    // Bad xz data makes the input useless, so both files go. Other exceptions remove only the
    // partial output. Both are rethrown so that start_uncompress() can choose the fallback.
    NORV_LOG_ERROR("Exception during XZ decompression: %s", e.what());
    remove_quietly(input, "compressed");
    remove_quietly(output.string(), "decompressed");
    throw;
  } catch (...) {
    remove_quietly(output.string(), "decompressed");
    throw;
  }
  remove_quietly(input, "compressed");
  return output.string();
}

std::string depot_download_job::patch_cached_depository(const std::string& private_folder) {
  NORV_LOG_DEBUG("Unpacking differential download");
  std::error_code ec;
  if (!fs::make_private_folder(fs::path(private_folder), ec))
    throw fs::filesystem_error("make_private_folder", fs::path(private_folder), ec);
  // Created before the try block; from there on, each failure path inside it has to remove this
  // file.
  const std::string output = fs::create_private_file(fs::path(private_folder)).string();
  const std::string delta = getFilePath();
  std::uint64_t limit = 0;
  std::istream* source = nullptr;
  {
    WriterLockGuard guard(fields_lock_);
    total_ = context_record_.size();
    limit = total_;
    // A borrowed pointer that is used after the lock is released: cached_ keeps ownership and must
    // not be replaced while patching runs.
    source = cached_ ? cached_->stream.get() : nullptr;
  }
  try {
    // Thrown inside the try block so that the output file already created is removed as well.
    if (!source) throw xdelta_exception("No cached capsule to patch");
    std::ifstream delta_in(delta, std::ios::binary);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (!delta_in || !out) throw io_exception("Failed to open the files of the differential download");
    xdelta_patcher patcher;
    patcher.patch(*source, delta_in, out, [this](std::uint64_t count) { post_processing_progress(count); }, limit);
    // Closing flushes the remaining buffered bytes, so a write error such as a full disk may only
    // show up in the check that follows.
    out.close();
    if (!out) throw xdelta_exception("Failed to write patched output");
  } catch (const std::exception& e) {
    NORV_LOG_ERROR("Exception during XDelta3 patching: %s", e.what());
    remove_quietly(output, "patched");
    throw;
  } catch (...) {
    NORV_LOG_ERROR("General exception during XDelta3 patching");
    remove_quietly(output, "patched");
    // Turned into a standard exception because start_uncompress() catches only std::exception;
    // anything else would skip its fallback.
    throw xdelta_exception("Caught general exception during XDelta3 patching");
  }
  fs::remove(fs::path(delta));
  return output;
}

// Unpacks if needed and delivers the file. An exception from unpacking or from the MAC check leads
// to the same recovery: the depot returns to REQUESTED, its cache entry is dropped, and the next
// form of the capsule is requested.
void depot_download_job::start_uncompress() {
  auto record = get_download_context();
  const std::string file = getFilePath();
  const auto context = lock_context();
  if (!context) {
    NORV_LOG_INFO("onComplete: no pipeline");
    return;
  }
  // A plain capsule is already in its final form, so the downloaded file itself is handed on.
  if (!needs_post_processing()) {
    record.set_downloaded_temp_file_path(file);
    context->on_depot_downloaded(record);
    return;
  }
  // Read once up front, so the unpack method and the fallback chosen after a failure agree.
  const bool differential = has_cached_depot();
  try {
    std::string processed;
    if (differential) {
      NORV_LOG_TRACE("onComplete: Depot %s -> Handle differential download", record.depot_name().c_str());
      const auto configuration = context->get_configuration();
      processed = patch_cached_depository((fs::path(configuration ? configuration->data_folder : std::string()) / "tmp").string());
    } else {
      NORV_LOG_TRACE("onComplete: Depot %s -> Decompressing", record.depot_name().c_str());
      processed = decompress(file);
    }
    // The job must follow the new file from here on, as unpacking removes the one that was
    // downloaded. The record gets the same path before it goes to the MAC check.
    setFilePath(processed);
    record.set_downloaded_temp_file_path(processed);
    depot_validators::check_mac(record, context->get_reporting_handler());
    notify_uncompress_finished();
    context->on_depot_downloaded(record);
  } catch (const std::exception& e) {
    NORV_LOG_ERROR("Depot onComplete: Depot %s (%s)", record.depot_name().c_str(), e.what());
    if (const auto alive = lock_context()) {
      // Done before a fallback is requested, so the depot is no longer DOWNLOADED when the new
      // transfer is set up.
      alive->set_depot_state(record, updates::Depot::DOWNLOADED, updates::Depot::REQUESTED);
      alive->remove_cache_entry(record.mac());
    }
    std::uint32_t compression = 0;
    {
      ReaderLockGuard guard(fields_lock_);
      compression = compression_;
    }
    // Unlike a failed transfer, no error code is consulted: a delta that cannot be unpacked moves
    // to xz, and xz moves to plain.
    if (differential) {
      request_compressed_download();
    } else if (compression != 0) {
      request_plain_download();
    } else {
      NORV_LOG_DEBUG("Something went wrong when processing depot %s, marking it back as requested",
                     record.depot_name().c_str());
    }
    // Reported on failure too, after the fallback request, so the end of this job's unpacking is
    // announced either way.
    notify_uncompress_finished();
  }
}

}  // namespace norv::pipeline

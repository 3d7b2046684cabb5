#pragma once
// depot_download_job: one depot capsule, downloaded to a file and turned into a capsule the
// pipeline can verify and unpack. Three modes:
//
//   plain         the capsule itself; handed over as downloaded (the pipeline checks signatures);
//   xz            the capsule compressed with xz, decompressed after the download;
//   differential  a VCDIFF delta against the installed depot's cached capsule, patched after the
//                 download.
//
// A post-processed capsule is checked against the depot's MAC and handed to the pipeline
// (on_depot_downloaded). A failed delta asks the group for the xz capsule, a failed xz capsule for
// the plain one, on the six codes worth a fallback (1, 2, 3, 4, 8, 9) and after any
// post-processing failure; every other failure sets the depot back to REQUESTED and reports the
// error, so no depot is left DOWNLOADING. Decompressed and patched output stops at the depot's
// declared size; patch output is written to the pipeline's private folder "<data>/tmp".
//
// Threads: the group's setters run before the job starts; everything else runs on the downloader
// worker that ran the download. The job's own lock guards its fields for single accesses only.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "foundation/threading/rw_lock.h"
#include "norv/common_protocol/updates.pb.h"
#include "transport/download/pipeline_download_job.h"

namespace norv::pipeline {

// The base of a differential download: the cached capsule of the installed depot and its record.
// The job keeps it until the job ends, which may be after the pipeline and its cache have gone.
struct cached_depot {
  std::unique_ptr<std::istream> stream;
  norv::protocol::updates::Depot depot;
};

class depot_download_job : public pipeline_download_job {
 public:
  explicit depot_download_job(std::weak_ptr<pipeline_download_context> context);
  ~depot_download_job() override;

  // 0: none (plain or differential), 1: xz.
  void set_compression(std::uint32_t compression);
  void set_cached_depot(std::unique_ptr<cached_depot> cached);
  void set_download_context(const norv::protocol::updates::Depot_DownloadContext& context);

  void get_progress(std::uint64_t& processed, std::uint64_t& total) override;
  norv::protocol::updates::Depot_DownloadContext get_download_context() override;
  bool needs_post_processing() override;
  bool is_depot_job() const override { return true; }

 protected:
  void on_download_complete(std::int32_t result) override;
  void on_retry_countdown(std::int32_t code, std::uint32_t countdown) override;
  void start_uncompress() override;

 private:
  void on_download_failure(std::int32_t result);
  // The xz capsule decompressed beside it; the compressed file is removed.
  std::string decompress(const std::string& input);
  // The delta applied to the cached capsule, into a new file of the private folder.
  std::string patch_cached_depository(const std::string& private_folder);
  // Post-processing progress, reported to the group when it moved by more than 1 MiB.
  void post_processing_progress(std::uint64_t count);
  bool has_cached_depot();

  utils::threading::RWLock fields_lock_;
  std::uint32_t compression_ = 0;
  std::uint64_t processed_ = 0;
  std::uint64_t total_ = 0;
  bool download_finished_ = false;
  norv::protocol::updates::Depot_DownloadContext context_record_;
  std::unique_ptr<cached_depot> cached_;
};

}  // namespace norv::pipeline

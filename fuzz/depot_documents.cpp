// The update service's documents: the input is read as the update document (update.json) and as
// the details document (details.json) of an update check, by their download jobs.
//
// The update document gives a build id or exactly one error, 600 or 602 (a failure that the job
// raises is reported as 602 by its caller). The details document gives a depository or exactly one
// error, 700 to 703, and a depository it gives names its build and depots with single path
// components. Nothing else escapes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "pipeline/core/depot_folders.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "scratch_root.h"
#include "testing/pipeline_context/recording_download_context.h"
#include "transport/download/json_download_jobs.h"

namespace {

using testing_support::pipeline::RecordingDownloadContext;

std::unique_ptr<fuzz_support::ScratchRoot> root;
std::shared_ptr<const norv::pipeline::pipeline_configuration> configuration;
std::shared_ptr<norv::pipeline::pipeline_file_storage> storage;

void CheckUpdateDocument(const std::string& text) {
  const auto context = std::make_shared<RecordingDownloadContext>(storage, configuration);
  bool raised = false;
  try {
    auto job = std::make_shared<norv::pipeline::short_json_download_job>(
        context, "https://pipeline.example.com/u", std::map<std::string, std::string>{});
    job->process_short_json(text);
  } catch (const std::exception&) {
    raised = true;  // the job's caller reports 602
  }
  const auto errors = context->errors();
  if (raised) {
    FUZZ_CHECK(errors.empty());
    return;
  }
  FUZZ_CHECK(errors.size() <= 1);
  if (!errors.empty()) FUZZ_CHECK(errors[0].first == 600 || errors[0].first == 602);
}

void CheckDetailsDocument(const std::string& text) {
  const auto context = std::make_shared<RecordingDownloadContext>(storage, configuration);
  std::optional<norv::pipeline::update_details_result> details;
  try {
    auto job = std::make_shared<norv::pipeline::long_json_download_job>(
        context, "https://pipeline.example.com/d", std::map<std::string, std::string>{});
    details = job->get_details(text);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "threw: %s\n", error.what());
    FUZZ_CHECK(false);
  }
  const auto errors = context->errors();
  if (!details) {
    FUZZ_CHECK(errors.size() == 1);
    FUZZ_CHECK(errors[0].first >= 700 && errors[0].first <= 703);
    return;
  }
  FUZZ_CHECK(errors.empty());
  FUZZ_CHECK(!details->access_group.empty());
  FUZZ_CHECK(norv::pipeline::is_single_path_component(details->depository.build_id()));
  for (const auto& depot : details->depository.depots())
    FUZZ_CHECK(norv::pipeline::is_single_path_component(depot.name()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = std::make_unique<fuzz_support::ScratchRoot>("documents");
  const std::string host = "https://pipeline.example.com";
  configuration = std::make_shared<const norv::pipeline::pipeline_configuration>(
      (root->path() / "ProgramData/pipeline").string(), "corvidaplus", host, "public", "",
      std::vector<std::string>{}, "10.0.17763", "", "", norv::pipeline::canary_settings{},
      std::vector<std::string>{host}, norv::pipeline::pipeline_flags{}, std::map<std::string, bool>{},
      std::weak_ptr<norv::pipeline::ireporting_handler>{}, std::shared_ptr<norv::downloader::Downloader>{});
  storage = std::make_shared<norv::pipeline::pipeline_file_storage>(configuration);
  storage->prepare();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckUpdateDocument(text);
  CheckDetailsDocument(text);
  return 0;
}

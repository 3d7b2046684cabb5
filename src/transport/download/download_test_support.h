#pragma once
// Shared pieces of the download groups' and jobs' tests: a fresh system root whose trust store
// holds the test CA, the loopback HTTPS server as the pipeline service (its address is the
// configuration's default host), a real pipeline storage in the root's data folder, a recording
// download context over it, and a real downloader (curl back end) with a private job folder.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "downloader/downloader.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "testing/http_server/loopback_server.h"
#include "testing/log_capture.h"
#include "testing/pipeline_context/recording_download_context.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"

namespace norv::pipeline::test {

namespace updates = norv::protocol::updates;
using testing_support::WaitUntil;
using testing_support::http::Answer;

// A downloader that only records what it is given; its jobs never run.
class RecordingDownloader : public norv::downloader::Downloader {
 public:
  void downloadToFile(std::shared_ptr<norv::downloader::DownloadJob> job) override { record(std::move(job)); }
  void downloadToMemory(std::shared_ptr<norv::downloader::DownloadJob> job) override { record(std::move(job)); }
  void start() override {}
  void stop(bool) override {}
  std::vector<std::shared_ptr<norv::downloader::DownloadJob>> jobs() const {
    std::lock_guard lock(mutex_);
    return jobs_;
  }

 private:
  void record(std::shared_ptr<norv::downloader::DownloadJob> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<norv::downloader::DownloadJob>> jobs_;
};

class TransportDownloadTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    testing_support::pki::SigningFixtures::shared().trust_ca(root_.path());
    data_folder_ = root_ / "ProgramData/Quillet2/pipeline";
    std::filesystem::create_directories(data_folder_ / "jobs");
    ::chmod((data_folder_ / "jobs").c_str(), 0700);
    host_ = "https://127.0.0.1:" + std::to_string(server_.https_port());
    configuration_ = std::make_shared<const pipeline_configuration>(
        data_folder_.string(), "corvidaplus", host_, "public", "", std::vector<std::string>{}, "10.0.17763", "", "",
        canary_settings{}, std::vector<std::string>{host_, "https://second.example.com"}, pipeline_flags{},
        std::map<std::string, bool>{}, std::weak_ptr<ireporting_handler>{},
        std::shared_ptr<norv::downloader::Downloader>{});
    storage_ = std::make_shared<pipeline_file_storage>(configuration_);
    storage_->prepare();
    context_ = std::make_shared<testing_support::pipeline::RecordingDownloadContext>(storage_, configuration_);
    downloader_ =
        norv::downloader::Downloader::create({.backends = {0}, .jobFolder = (data_folder_ / "jobs").string()}, true);
  }

  // The service path of an address on the server.
  std::string url(const std::string& path) const { return host_ + path; }

  testing_support::LogCapture log_;
  testing_support::http::LoopbackServer server_;
  std::filesystem::path data_folder_;
  std::string host_;
  std::shared_ptr<const pipeline_configuration> configuration_;
  std::shared_ptr<pipeline_file_storage> storage_;
  std::shared_ptr<testing_support::pipeline::RecordingDownloadContext> context_;
  std::shared_ptr<norv::downloader::Downloader> downloader_;
};

}  // namespace norv::pipeline::test

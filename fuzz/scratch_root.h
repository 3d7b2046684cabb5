#pragma once
// What the fuzz targets of the system's file readers share: one fresh system root for the whole
// run (made at start-up, removed at exit), and a logger that keeps nothing, so that every log call
// still formats its text (the readers' dumps are part of what is fuzzed) without flooding the
// fuzzer's output.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#include "standins/default_machine.h"
#include "standins/system_root.h"

namespace fuzz_support {

class ScratchRoot {
 public:
  // A root under $TMPDIR (or /tmp) named after `name`, laid out with the default machine.
  explicit ScratchRoot(const std::string& name) {
    std::string folder =
        (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/fuzz-") + name + "-XXXXXX";
    if (!mkdtemp(folder.data())) std::abort();
    path_ = folder;
    standins::root::set_for_testing(path_);
    standins::root::ensure_layout();
    standins::write_default_machine_json();
    auto quiet = std::make_shared<spdlog::logger>("fuzz");  // no sinks: records are formatted, then dropped
    quiet->set_level(spdlog::level::trace);
    spdlog::set_default_logger(quiet);
  }
  ~ScratchRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace fuzz_support

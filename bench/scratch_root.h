#pragma once
// A fresh system root under /tmp for one benchmark (layout and default machine written, log
// output off, since log lines are not what is measured), removed at the end. One per benchmark
// function; not thread-safe.

#include <stdlib.h>

#include <filesystem>

#include <spdlog/spdlog.h>

#include "standins/default_machine.h"
#include "standins/system_root.h"

namespace bench_support {

class scratch_root {
 public:
  scratch_root() {
    char name[] = "/tmp/nr-bench-XXXXXX";
    path_ = ::mkdtemp(name);
    standins::root::set_for_testing(path_ / "root");
    standins::root::ensure_layout();
    standins::write_default_machine_json();
    spdlog::set_level(spdlog::level::off);
  }
  ~scratch_root() {
    standins::root::clear_override();
    std::filesystem::remove_all(path_);
  }
  scratch_root(const scratch_root&) = delete;
  scratch_root& operator=(const scratch_root&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace bench_support

#pragma once
// The local-connection package's own log: an ordered list of sinks that every line goes to, with
// no level filtering. The package reports to its owners only through these sinks.
//
// No lock: add sinks before the object that owns the log is used from other threads; Print may
// then run on any thread, and each sink must cope with that.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace norv::local_connection {

class Log {
 public:
  enum class Level : std::uint32_t { Trace = 0, Debug = 1, Warning = 2, Error = 3 };

  class SinkInterface {
   public:
    virtual ~SinkInterface() = default;
    virtual void Receive(Level level, const std::string& text) = 0;
  };

  // printf-style formatting; empty when the format cannot be applied.
  static std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // Hands `text` to every sink in the order they were added.
  void Print(Level level, std::string text);

  // Appends a sink; a null one is dropped.
  void AddSink(std::unique_ptr<SinkInterface> sink);

 private:
  std::vector<std::unique_ptr<SinkInterface>> sinks_;
};

}  // namespace norv::local_connection

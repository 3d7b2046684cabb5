#pragma once
// DebuggerOutputSink: writes each formatted record to the process's debugger output, only while
// a debugger is attached (checked at every record). Any thread may log through it; writes are
// serialised by the sink's lock.

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "win/debugger.h"

namespace norv::logging {

class DebuggerOutputSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (win::IsDebuggerPresent() == win::FALSE) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    formatted.push_back('\0');
    win::OutputDebugStringA(formatted.data());
  }
  void flush_() override {}
};

}  // namespace norv::logging

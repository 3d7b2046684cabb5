#pragma once
// norv::diagnostic::heart_beat_source: what a heart-beat listener can reach of an endpoint. Every
// router endpoint is one. `flag` is copied into the listener's entries; nothing sets it yet.
//
// Not deleted through this interface (the destructor is protected), so it has no virtual one.

#include <cstdint>

namespace norv::diagnostic {

class heart_beat_source {
 public:
  // Called by a listener on its own thread; true when the source is healthy.
  virtual bool heart_beat(std::uint32_t value) = 0;

  bool flag = false;

 protected:
  heart_beat_source() = default;
  ~heart_beat_source() = default;
};

}  // namespace norv::diagnostic

#pragma once
// norv::platform::Channel: an anonymous pipe that a Process connects to one of its child's
// standard streams. End 0 reads, end 1 writes; an end whose handle is the invalid-handle value is
// absent or closed. Made with std::make_shared and held through shared pointers: the Process
// keeps one, and whoever reads or writes the parent's end may keep another; the last holder's
// release closes what is still open. Both ends start inheritable; Process::spawn takes the flag
// off the parent's end. One thread uses a channel at a time.

#include <memory>

#include "win/handles.h"

namespace norv::platform {

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // Creates the pipe. When that fails, both ends stay the invalid-handle value and nothing is
  // reported: a spawn that hands such an end to a child fails.
  Channel();
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  win::HANDLE handle(int end) const;
  bool isOpen(int end) const;
  // Closes one end; false when it is not open or the close fails.
  bool close(int end);

 private:
  win::HANDLE ends_[2] = {win::INVALID_HANDLE_VALUE, win::INVALID_HANDLE_VALUE};
};

}  // namespace norv::platform

/*
 * Opens an anonymous pipe with inheritable ends and keeps each in a slot, where the invalid-handle
 * value marks an end that is gone.
 */
#include "platform/channel.h"

#include "win/pipes.h"

namespace norv::platform {

Channel::Channel() {
  win::SECURITY_ATTRIBUTES attributes{sizeof(win::SECURITY_ATTRIBUTES), nullptr, win::TRUE};
  win::HANDLE read_end = win::INVALID_HANDLE_VALUE;
  win::HANDLE write_end = win::INVALID_HANDLE_VALUE;
  if (win::CreatePipe(&read_end, &write_end, &attributes, 0)) {
    ends_[0] = read_end;
    ends_[1] = write_end;
  }
}

Channel::~Channel() {
  close(0);
  close(1);
}

win::HANDLE Channel::handle(int end) const {
  return end == 0 || end == 1 ? ends_[end] : win::INVALID_HANDLE_VALUE;
}

bool Channel::isOpen(int end) const { return handle(end) != win::INVALID_HANDLE_VALUE; }

bool Channel::close(int end) {
  if (!isOpen(end)) return false;
  if (!win::CloseHandle(ends_[end])) return false;
  // Cleared only after a successful close, so a later close, the destructor's included, does not
  // close the handle twice.
  ends_[end] = win::INVALID_HANDLE_VALUE;
  return true;
}

}  // namespace norv::platform

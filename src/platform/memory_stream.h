#pragma once
// The bytes an encoder wrote into a memory stream: a guard over locked global memory and the
// copy of the stream's block. Used on one thread at a time.

#include <string>

#include "foundation/threading/non_copyable.h"
#include "win/global_memory.h"

namespace norv::util::platform {

// Locks a global memory block for its lifetime; `data` is null when the lock failed. The
// destructor unlocks, also after a failed lock.
struct GlobalMemoryLocker : norv::util::non_copyable {
  explicit GlobalMemoryLocker(win::HGLOBAL memory);
  virtual ~GlobalMemoryLocker();

  win::SIZE_T size;
  void* data;
  bool locked;
  win::HGLOBAL handle;
};

// Replaces `bytes` with the contents of the stream's memory block; false (logged) when the
// stream has no block or the block cannot be locked.
bool istream_to_bytes(win::IStream* stream, std::string& bytes);

}  // namespace norv::util::platform

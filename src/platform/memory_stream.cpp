/*
 * Copies a memory stream's global block into a string, holding the block locked through a scope
 * guard while the bytes are read.
 */
#include "platform/memory_stream.h"

#include "logging/log.h"

namespace norv::util::platform {

// Members are initialised in the order the header declares them, so `data` must stay ahead of
// `locked`, which is computed from it.
GlobalMemoryLocker::GlobalMemoryLocker(win::HGLOBAL memory)
    : size(win::GlobalSize(memory)), data(win::GlobalLock(memory)), locked(data != nullptr), handle(memory) {}

GlobalMemoryLocker::~GlobalMemoryLocker() { win::GlobalUnlock(handle); }

bool istream_to_bytes(win::IStream* stream, std::string& bytes) {
  win::HGLOBAL memory = nullptr;
  const win::HRESULT hr = win::GetHGlobalFromStream(stream, &memory);
  if (hr != win::S_OK) {
    NORV_LOG_ERROR("Get HGlobal from stream failed. Result: %d!\n", hr);
    return false;
  }
  const GlobalMemoryLocker locker(memory);
  if (!locker.data) {
    NORV_LOG_ERROR("Lock memory failed to fetch data!\n");
    return false;
  }
  bytes.assign(static_cast<const char*>(locker.data), locker.size);
  return true;
}

}  // namespace norv::util::platform

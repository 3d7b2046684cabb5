#include "win/thread_description.h"

#include <pthread.h>

#include <cstdint>

#include "standins/utf.h"

namespace win {
namespace {

// Linux keeps 16 bytes including the terminating NUL.
constexpr std::size_t kKernelNameBytes = 15;

thread_local std::wstring current_description;

HANDLE pseudo_handle() noexcept { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)); }

}  // namespace

HANDLE GetCurrentThread() noexcept { return pseudo_handle(); }

HRESULT SetThreadDescription(HANDLE thread, LPCWSTR description) noexcept {
  if (thread != pseudo_handle()) return E_HANDLE;
  if (description == nullptr) return E_INVALIDARG;
  try {
    const std::wstring text(description);
    const auto utf8 = standins::utf::to_utf8(text);
    if (!utf8) return E_INVALIDARG;
    const std::string kernel_name = standins::thread::cut_on_character_boundary(*utf8, kKernelNameBytes);
    const int error = pthread_setname_np(pthread_self(), kernel_name.c_str());
    if (error != 0) return E_INVALIDARG;
    current_description = text;
    return S_OK;
  } catch (...) {
    return E_INVALIDARG;  // out of memory while copying the text
  }
}

HRESULT GetThreadDescription(HANDLE thread, std::wstring* description) {
  if (thread != pseudo_handle()) return E_HANDLE;
  if (description == nullptr) return E_INVALIDARG;
  *description = current_description;
  return S_OK;
}

}  // namespace win

namespace standins::thread {

std::string cut_on_character_boundary(const std::string& utf8, std::size_t max_bytes) {
  if (utf8.size() <= max_bytes) return utf8;
  std::size_t end = max_bytes;
  // Step back over continuation bytes (10xxxxxx) so the cut falls before a lead byte.
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return utf8.substr(0, end);
}

}  // namespace standins::thread

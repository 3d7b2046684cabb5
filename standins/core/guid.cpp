/*
 * Makes random GUIDs from the kernel's random bytes, with the version and variant bits set over
 * them. A failed read becomes an HRESULT and leaves the caller's GUID untouched.
 */
#include "win/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "standins/windows_error.h"

namespace win {
namespace {

bool fill_random(unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom() may give fewer bytes than asked, so the loop continues after those already
    // filled.
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

HRESULT CoCreateGuid(GUID* guid) noexcept {
  if (guid == nullptr) return E_POINTER;
  unsigned char bytes[16];
  if (!fill_random(bytes, sizeof bytes)) return HRESULT_FROM_WIN32(standins::windows_error_from_errno(errno));
  std::memcpy(&guid->Data1, bytes, 4);
  std::memcpy(&guid->Data2, bytes + 4, 2);
  std::memcpy(&guid->Data3, bytes + 6, 2);
  std::memcpy(guid->Data4, bytes + 8, 8);
  // For example, 0xABCD becomes 0x4BCD.
  guid->Data3 = static_cast<std::uint16_t>((guid->Data3 & 0x0FFF) | 0x4000);   // version 4
  guid->Data4[0] = static_cast<std::uint8_t>((guid->Data4[0] & 0x3F) | 0x80);  // variant 10
  return S_OK;
}

}  // namespace win

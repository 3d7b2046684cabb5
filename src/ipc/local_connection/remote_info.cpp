/*
 * Builds the one-line text that identifies a connection, appending just the peer facts that are
 * present.
 */
#include "ipc/local_connection/remote_info.h"

#include <cinttypes>
#include <cstdio>

namespace norv::local_connection {
namespace {

std::string PointerText(const void* pointer) {
  // Sixteen digits and the terminator; 0x7F10 is padded to 0000000000007F10.
  char text[17];
  std::snprintf(text, sizeof(text), "%016" PRIXPTR, reinterpret_cast<std::uintptr_t>(pointer));
  return text;
}

// Ticks of 100 ns as nanoseconds: the decimal digits followed by "00", which cannot overflow.
std::string TicksAsNanoseconds(std::int64_t ticks) { return ticks == 0 ? "0" : std::to_string(ticks) + "00"; }

}  // namespace

std::string DescribeConnection(const void* connection, const void* handle, const RemoteInfo& info) {
  std::string text = "Conn:" + PointerText(connection) + " Handle:" + PointerText(handle) + " Remote Info: ";
  if (info.pid) text += " PID:" + std::to_string(*info.pid);
  if (info.startTime) text += " start_time:" + TicksAsNanoseconds(*info.startTime);
  // The signature verdict hangs on the path: without one, isSigned leaves no trace in the text.
  if (info.path) text += " Path:" + info.path->string() + (info.isSigned ? " Signed:Yes" : " Signed:No");
  return text;
}

}  // namespace norv::local_connection

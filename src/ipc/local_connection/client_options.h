#pragma once
// What the local client is told (ClientOptions, given by value to its constructor) and why a
// connect attempt failed (ClientConnectionError). Plain values.

#include <cstdint>
#include <string>

#include "ipc/local_connection/peer_check.h"

namespace norv::local_connection {

struct ClientOptions {
  // The pipe's name without the "\\.\pipe\" prefix.
  std::string pipeName;
  // Delay before the next attempt after a failed one; 0 or less: one attempt only.
  std::int64_t pollingIntervalMs = 0;
  // The connection's frame maximum; 0 means 4294967294.
  std::uint64_t maxBufferSize = 0;
  // Carried with the options; the client never reads it.
  bool spareFlag = false;
  ServerVerification serverVerification = ServerVerification::Signer;
};

enum class ClientConnectionError : std::uint32_t {
  ConnectFailed = 1,   // any error not listed below, or the pipe could not join the I/O context
  PipeNotFound = 2,    // no pipe of that name
  ServerRejected = 3,  // the serving process failed VerifyServer
  AccessDenied = 4,
  PipeBusy = 5,  // all instances busy, and waiting for a free one failed
};

}  // namespace norv::local_connection

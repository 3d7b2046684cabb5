#pragma once
// Whether this process runs as a service, read from its token's groups: of INTERACTIVE
// (S-1-5-4) and SERVICE (S-1-5-6) the last one listed decides; neither, or a token or group list
// that cannot be read, counts as a service (each failure is logged). Stateless; any thread.

namespace norv::util {

bool running_as_service();

}  // namespace norv::util

#pragma once
// Code-signature checks before the system starts an executable, and poster addresses
// (norv::api). A file's signature is the platform's (on this system: a detached CMS signature
// beside the file, checked against the machine's trusted roots, see win/wintrust.h).
//
//   VerifyFileSignature   whether the file's signature is valid at all
//   IsInternalClient      whether it is valid and its signer certificate is the very certificate
//                         that signed the running program (a certificate, not a name: another
//                         certificate of the same publisher does not pass)
//   MakePosterUri         "poster://" and the path's resolved generic form
//
// Paths are UTF-8. The first two never throw: a path that is not valid UTF-8, or a certificate
// that cannot be read, answers false and is logged. The running program's signer is read once per
// process, on the first IsInternalClient, and kept, also when there is none. Any thread may call
// these functions.
//
// The forms with a descriptor check a file the caller holds open (readable, any offset): its bytes
// are read through the descriptor and its signature from "<path>.p7s", so the caller can then start
// the very file that was checked (norv::platform::Process::setExecutableDescriptor), whatever
// happens to the path meanwhile. A negative descriptor checks by path.

#include <string>

namespace norv::api {

bool VerifyFileSignature(const std::string& path);
bool IsInternalClient(const std::string& path);
bool VerifyFileSignature(int fd, const std::string& path);
bool IsInternalClient(int fd, const std::string& path);
// Throws norv::filesystem::filesystem_error when the path cannot be resolved.
std::string MakePosterUri(const std::string& path);

}  // namespace norv::api

#pragma once
// The check a payload file passes before the installer, running as root, hands it on: to a program
// it starts (the certificate tool, the VSTO runtime installer and the VSTO installer), to the
// certificate tool (the certificate it imports), or into a host application's plug-in folder (the
// plug-in files every user's application loads). Anyone who could replace such a file would run
// code as root, plant a trusted root certificate or plant a plug-in, so a file is used only when
//   - it is a regular file, not a link, owned by root or by the installer's own account, and
//     writable by nobody else (no group or other write bit);
//   - each folder from "/" down to its own is the same: owned by root or the installer's account,
//     not writable by group or others unless it is sticky (then nobody else can rename or remove
//     the root-owned entry below it); a link on the way is followed only when it is root's or the
//     installer's account's, and its target's way is judged the same from "/";
//   - for a program, its code signature is valid (norv::api::VerifyFileSignature).
// The rule is platform_security's (root_only_objects.h, root_only_walk.h). The check is made on
// the file as opened: OpenTrustedPayloadFile gives the checked file open, and what the caller
// reads or starts through it is the file that was checked, whatever the path names by then.
//
// A refusal is logged at error level with its reason. Any thread; no state but the test hook.

#include <functional>
#include <optional>
#include <string>

#include "foundation/filesystem/descriptor_path.h"
#include "foundation/filesystem/unique_fd.h"

enum class PayloadFileKind { kProgram, kData };

// A payload file that passed the check, held open for reading (its offset at the start). Move-only;
// closes on destruction.
class TrustedPayloadFile {
 public:
  TrustedPayloadFile(norv::filesystem::unique_fd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  // The descriptor of the checked file; stays the object's.
  int Descriptor() const { return fd_.get(); }
  // The native path it was opened at.
  const std::string& Path() const { return path_; }
  // A path that names the checked file itself ("/dev/fd/<n>", foundation/filesystem/
  // descriptor_path.h), for code that takes a path; valid while the object lives. The file copy of
  // norv::filesystem reads it through the descriptor, with or without /proc.
  std::string DescriptorPath() const { return norv::filesystem::descriptor_path(fd_.get()).string(); }

 private:
  norv::filesystem::unique_fd fd_;
  std::string path_;
};

// Opens the file at `path` (native, wide) and checks it as above; nothing when it is refused.
std::optional<TrustedPayloadFile> OpenTrustedPayloadFile(const std::wstring& path, PayloadFileKind kind);

// True when the file at `path` may be used: OpenTrustedPayloadFile without keeping the file, for a
// file that the caller hands on by its path (the certificate the tool reads).
bool IsTrustedPayloadFile(const std::wstring& path, PayloadFileKind kind);

// True when the payload folder `folder` (native, wide) may be copied whole: the folders from "/"
// down to it as above, the folder itself and every folder below it with no exception for sticky
// ones (each of their entries is copied), and every file as a data file. Anything else inside (a
// link, a pipe, a device) is refused. Once it passed, only root or the installer's account can
// change what lies in the folder, so a copy made by path copies what was checked.
bool IsTrustedPayloadFolder(const std::wstring& folder);

namespace payload_check_testing {
// Called with the native path right after a file passed OpenTrustedPayloadFile and before the
// caller uses it; tests replace the file there. An empty function removes the hook. Not for
// production.
void SetAfterPayloadCheck(std::function<void(const std::string& path)> hook);
}  // namespace payload_check_testing

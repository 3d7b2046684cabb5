/*
 * Identifies the process at the other end of a pipe and decides whether the connection may be
 * kept. GetPeerProcessInfo goes from pipe to process id to process handle, and reads the start
 * time and image path from there; VerifyServer and CollectRemoteInfo both build on its result.
 * IsSignedBy first asks the system whether the file is trusted, then has a FileSignature load the
 * certificate entry and extract the signer's name for comparison.
 */
#include "ipc/local_connection/peer_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "standins/named_pipe.h"
#include "standins/utf.h"
#include "win/crypt_messages.h"
#include "win/files.h"
#include "win/image_help.h"
#include "win/named_pipes.h"
#include "win/processes.h"
#include "win/wintrust.h"

namespace norv::local_connection {
namespace {

// FILETIME counts 100-nanosecond ticks from 1601-01-01; this is the distance to 1970-01-01,
// 11,644,473,600 seconds. A creation time of 116444736010000000 thus becomes 10000000, one second
// after 1970.
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;
constexpr win::DWORD kFileFlagRandomAccess = 0x10000000;
constexpr win::DWORD kMaxImagePath = 260;

// Closes a handle on every path out of a step.
class HandleCloser {
 public:
  // Takes ownership of a handle already checked for failure, since the destructor closes it
  // unconditionally.
  explicit HandleCloser(win::HANDLE handle) : handle_(handle) {}
  ~HandleCloser() { win::CloseHandle(handle_); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  win::HANDLE handle_;
};

std::optional<std::uint32_t> PeerProcessId(win::HANDLE pipe, PipeSide side) {
  win::DWORD pid = 0;
  switch (side) {
    case PipeSide::Client:
      if (!win::GetNamedPipeClientProcessId(pipe, &pid)) return std::nullopt;
      return pid;
    case PipeSide::Server:
      if (!win::GetNamedPipeServerProcessId(pipe, &pid)) return std::nullopt;
      return pid;
  }
  // Reached when a caller casts some other number to PipeSide, such as 7.
  return std::nullopt;
}

bool PeerUserMayServe(win::HANDLE pipe) {
  const auto uid = standins::pipe::peer_uid(pipe);
  return uid && (*uid == 0 || *uid == ::geteuid());
}

}  // namespace

bool FileSignature::LoadCertificate() {
  // A failed load leaves certificate_ empty, so the next call tries the file again.
  if (!certificate_.empty()) return true;
  const win::HANDLE file =
      win::CreateFileA(path_.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING,
                       win::FILE_ATTRIBUTE_NORMAL | kFileFlagRandomAccess, nullptr);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  const HandleCloser close_file(file);
  win::DWORD count = 0;
  if (!win::ImageEnumerateCertificates(file, win::CERT_SECTION_TYPE_ANY, &count, nullptr, 0) || count != 1) {
    return false;
  }
  win::WIN_CERTIFICATE header{};
  // dwLength includes the 8-byte header. A smaller value, say 5, would make the subtraction in
  // SignerName wrap to a huge size.
  if (!win::ImageGetCertificateHeader(file, 0, &header) || header.dwLength < win::kWinCertificateHeaderSize) {
    return false;
  }
  std::vector<std::uint8_t> entry(header.dwLength);
  win::DWORD length = header.dwLength;
  if (!win::ImageGetCertificateData(file, 0, reinterpret_cast<win::WIN_CERTIFICATE*>(entry.data()), &length)) {
    return false;
  }
  certificate_ = std::move(entry);
  return true;
}

std::optional<std::wstring> FileSignature::SignerName() {
  if (signer_name_) return signer_name_;
  if (!LoadCertificate()) return std::nullopt;
  win::CRYPT_VERIFY_MESSAGE_PARA parameters{};
  parameters.cbSize = sizeof(parameters);
  parameters.dwMsgAndCertEncodingType = win::PKCS_7_ASN_ENCODING | win::X509_ASN_ENCODING;
  win::PCCERT_CONTEXT signer = nullptr;
  // The signed message follows the header: an entry of 1508 bytes holds 1500 bytes of message.
  const auto signed_size = static_cast<win::DWORD>(certificate_.size() - win::kWinCertificateHeaderSize);
  if (!win::CryptVerifyMessageSignature(&parameters, 0, certificate_.data() + win::kWinCertificateHeaderSize,
                                        signed_size, nullptr, nullptr, &signer) ||
      signer == nullptr) {
    return std::nullopt;
  }
  // Without a buffer the call returns the needed length, terminator included. A four-letter name
  // gives 5, and dropping the terminator below leaves 4 units; otherwise the comparison in
  // IsSignedBy would never match.
  const win::DWORD size = win::CertGetNameStringW(signer, win::CERT_NAME_ATTR_TYPE, 0, nullptr, nullptr, 0);
  std::wstring name(size, L'\0');
  win::CertGetNameStringW(signer, win::CERT_NAME_ATTR_TYPE, 0, nullptr, name.data(), size);
  // The verification handed over this context, so it must be freed here, after the name has been
  // copied out.
  win::CertFreeCertificateContext(signer);
  if (!name.empty()) name.pop_back();  // the terminator
  signer_name_ = std::move(name);
  return signer_name_;
}

ProcessInfo GetPeerProcessInfo(win::HANDLE pipe, PipeSide side) {
  const auto pid = PeerProcessId(pipe, side);
  if (!pid) return {};
  const win::HANDLE process = win::OpenProcess(win::PROCESS_QUERY_LIMITED_INFORMATION, win::FALSE, *pid);
  if (process == nullptr) return {};
  const HandleCloser close_process(process);
  win::FILETIME creation{}, exit{}, kernel{}, user{};
  if (!win::GetProcessTimes(process, &creation, &exit, &kernel, &user)) return {};
  ProcessInfo info;
  info.pid = *pid;
  // The high half is widened to 64 bits before the shift, because shifting a 32-bit value by 32 is
  // undefined.
  info.startTime =
      static_cast<std::int64_t>(std::uint64_t{creation.dwHighDateTime} << 32 | creation.dwLowDateTime) -
      kUnixEpochAsFileTime;
  char image[kMaxImagePath];
  win::DWORD size = sizeof(image);
  // `size` goes in as the buffer's capacity and comes back as the length without terminator. On
  // failure the path stays empty but the record is still valid, so pid and start time are kept.
  if (win::QueryFullProcessImageNameA(process, 0, image, &size)) info.path = std::string(image, size);
  info.valid = true;
  return info;
}

bool VerifyServer(ServerVerification mode, win::HANDLE pipe, PipeSide side) {
  // Answered before the pipe is touched, so this mode accepts even a server that has already
  // exited.
  if (mode == ServerVerification::None) return true;
  if (mode == ServerVerification::PeerUser) return PeerUserMayServe(pipe);
  if (mode != ServerVerification::Signer) return false;
  const ProcessInfo info = GetPeerProcessInfo(pipe, side);
  // The inexpensive checks come first; the signature check, which reads the executable, runs only
  // when they pass.
  return info.valid && !info.path.empty() && PeerUserMayServe(pipe) && IsSignedByExpectedSigner(info.path);
}

bool PipeFolderIsPrivate(const std::string& pipe_name) {
  const auto folder = standins::pipe::socket_path(pipe_name).parent_path();
  struct ::stat status {};
  // Only a missing folder passes; another error, such as denied access, counts as not private.
  if (::stat(folder.c_str(), &status) != 0) return errno == ENOENT;
  if (!S_ISDIR(status.st_mode)) return false;
  if (status.st_uid != 0 && status.st_uid != ::geteuid()) return false;
  // Mode 0755 has neither write bit and passes; 0770 keeps the group's bit and fails.
  return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

RemoteInfo CollectRemoteInfo(win::HANDLE pipe, PipeSide side) {
  RemoteInfo remote;
  const ProcessInfo info = GetPeerProcessInfo(pipe, side);
  if (!info.valid) return remote;
  remote.pid = info.pid;
  remote.startTime = info.startTime;
  // Copied even when empty: a present but empty path means the process was found but its
  // executable was not.
  remote.path = info.path;
  remote.isSigned = IsSignedByExpectedSigner(info.path);
  return remote;
}

bool IsSignedBy(const std::filesystem::path& path, const std::wstring& expected) {
  const auto wide_path = standins::utf::to_wide(path.native());
  if (!wide_path || wide_path->empty()) return false;
  win::WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof(file);
  // `file` points into wide_path and `data` points to `file`, so both must outlive the
  // WinVerifyTrust call.
  file.pcwszFilePath = wide_path->c_str();
  win::WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = win::WTD_UI_NONE;
  data.fdwRevocationChecks = win::WTD_REVOKE_NONE;
  data.dwUnionChoice = win::WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = win::WTD_STATEACTION_IGNORE;
  auto action = win::WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // Zero means trusted. This says nothing about who signed, which is why the name is compared
  // afterwards.
  if (win::WinVerifyTrust(reinterpret_cast<win::HWND>(win::INVALID_HANDLE_VALUE), &action, &data) != 0) {
    return false;
  }
  FileSignature signature(path);
  const auto name = signature.SignerName();
  return name && *name == expected;
}

bool IsSignedByExpectedSigner(const std::filesystem::path& path) { return IsSignedBy(path, kExpectedSigner); }

}  // namespace norv::local_connection

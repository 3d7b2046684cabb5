#pragma once
// Who is at the other end of a pipe, and whether the client may keep it: the peer process's id,
// start time and executable, whether that executable carries a valid signature whose signer is
// the maker itself, and the verification the client applies according to its options.
//
// Nothing here logs or throws: every failure gives an absent value or a negative answer. The
// functions share no mutable state and run on the local client's I/O thread during a connect
// attempt; each check builds and drops its own FileSignature. The checks read and hash the whole
// executable, so they block the calling thread for that long.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipc/local_connection/remote_info.h"
#include "win/types.h"

namespace norv::local_connection {

// Which end of the pipe handle to ask about: the process that opened the client end, or the one
// that serves it. The local client always asks for the server.
enum class PipeSide : std::uint32_t { Client = 0, Server = 1 };

// How the client verifies the serving process (ClientOptions::serverVerification). Callers pass
// the numbered modes 0 and 1; every other number rejects every server. The user check alone is a
// mode of this implementation's own, kept far from the numbers so that a caller passing a number
// never gets it by chance.
enum class ServerVerification : std::uint32_t {
  // Any server.
  None = 0,
  // Only a server run by root or by the client's own user, whose executable is signed by
  // kExpectedSigner.
  Signer = 1,
  // Only a server run by root or by the client's own user, signed or not.
  PeerUser = 0x80000000,
};

// The maker's name as the subject of its code-signing certificates carries it.
inline const std::wstring kExpectedSigner = L"Norrvale Inc";

struct ProcessInfo {
  std::uint32_t pid = 0;
  // Creation time in 100-nanosecond ticks since 1970-01-01 UTC.
  std::int64_t startTime = 0;
  // Empty when the executable's path could not be read (or is 260 bytes or longer).
  std::filesystem::path path;
  bool valid = false;
};

// The signature state of one executable for one check: its certificate entry, once loaded, and
// the signer name, once extracted.
class FileSignature {
 public:
  explicit FileSignature(std::filesystem::path path) : path_(std::move(path)) {}

  // Loads the file's one certificate entry; false when the file cannot be opened or has no entry
  // or more than one (a doubly signed file is not signed for this check).
  bool LoadCertificate();

  // The name of the entry's signer, when the entry is a signed message whose signer's signature
  // verifies; cached.
  std::optional<std::wstring> SignerName();

 private:
  std::filesystem::path path_;
  std::vector<std::uint8_t> certificate_;  // the entry with its 8-byte header; empty until loaded
  std::optional<std::wstring> signer_name_;
};

// The peer process of `pipe` on `side`; invalid when it cannot be identified or opened.
ProcessInfo GetPeerProcessInfo(win::HANDLE pipe, PipeSide side);

// Whether the client may keep `pipe` under `mode`. With Signer the peer's user must also be
// root or the client's own: a signed executable run by another local user is not the product.
bool VerifyServer(ServerVerification mode, win::HANDLE pipe, PipeSide side);

// Whether the folder that holds the socket of pipe `pipe_name` can be trusted not to hold a
// socket planted by another local user: it belongs to root or to the calling user, and neither
// its group nor others may write it. A folder that does not exist yet passes (no socket can be
// reached through it either).
bool PipeFolderIsPrivate(const std::string& pipe_name);

// The peer record of `pipe` without its description (the connection writes that): pid, start
// time and path when the peer could be identified, and whether its executable is signed by the
// expected signer.
RemoteInfo CollectRemoteInfo(win::HANDLE pipe, PipeSide side);

// Whether `path` carries a signature that the machine trusts, with exactly one certificate
// entry, whose signer name equals `expected` unit by unit (case-sensitive, no trimming).
bool IsSignedBy(const std::filesystem::path& path, const std::wstring& expected);
bool IsSignedByExpectedSigner(const std::filesystem::path& path);

}  // namespace norv::local_connection

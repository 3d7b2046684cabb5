#pragma once
// Named pipes of the stand-in platform, client side: "\\.\pipe\NAME" is a Unix-domain stream
// socket at <root>/.system/pipe/NAME, or $NORV_PIPE_DIR/NAME when that variable is set.
//
// A pipe HANDLE owns one connected socket descriptor and remembers the peer's credentials as the
// kernel reported them when the connection was made, so a peer query never reads a descriptor
// that was closed and reused. CloseHandle closes the descriptor (unless it was handed to an I/O
// library with standins::pipe::release_descriptor). Thread-safe.

#include "win/handles.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

// Opens the client end of a pipe: desired access and flags are not checked beyond
// OPEN_EXISTING. A path that does not start with "\\.\pipe\" is a file (UTF-8 text), opened
// as CreateFileW opens it (win/files.h). The fault point "pipe.connect" (standins/faults.h,
// matched on the pipe name) fails the open with its error, 231 by default; WaitNamedPipeA then
// fails too (121 for 231, else that error), so a client cannot loop on a pipe kept busy. Fails with INVALID_HANDLE_VALUE and last error 2 (no listener: no socket file or
// a refused connect), 5 (access denied), 231 (all instances busy: the listener's backlog is
// full), 206 (path too long even through the folder descriptor), 161 (not a pipe path or a bad
// name), 87 (creation disposition other than OPEN_EXISTING), or 1 (anything else).
HANDLE CreateFileA(const char* file_name, DWORD desired_access, DWORD share_mode, void* security_attributes,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE template_file) noexcept;

// Waits until an instance of the pipe can take a connection: probes for up to 50 ms whatever
// `timeout` says. TRUE when a probe connected (the probe connection is closed at once, so the
// server sees one connection that ends without data); FALSE with 2 when no pipe of that name
// exists, else FALSE with 121.
BOOL WaitNamedPipeA(const char* name, DWORD timeout) noexcept;

// The process id of the listening server, for a handle from CreateFileA.
BOOL GetNamedPipeServerProcessId(HANDLE pipe, DWORD* server_process_id) noexcept;

// The process id of the connected client, for a handle from standins::pipe::listener::accept.
BOOL GetNamedPipeClientProcessId(HANDLE pipe, DWORD* client_process_id) noexcept;

}  // namespace win

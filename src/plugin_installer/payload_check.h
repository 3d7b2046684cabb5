#pragma once
// The check a payload file passes before the installer, running as root, hands it to a program:
// the certificate tool, the VSTO runtime installer and the VSTO installer, and the certificate the
// tool imports. Anyone who could replace such a file would run code as root or plant a trusted
// root certificate, so a file is used only when
//   - it is a regular file, not a link, owned by root or by the installer's own account, and
//     writable by nobody else (no group or other write bit);
//   - each folder from its own up to the data folder is the same: not a link, owned by root or the
//     installer's account, not writable by group or others;
//   - for a program, its code signature is valid (norv::api::VerifyFileSignature).
// A refusal is logged at error level with its reason. Any thread; no state.

#include <string>

enum class PayloadFileKind { kProgram, kData };

// True when the file at `path` (native, wide) may be used; see above.
bool IsTrustedPayloadFile(const std::wstring& path, PayloadFileKind kind);

#pragma once
// The encrypted form of the service's documents: AES-128-GCM run as a plain key stream (no tag),
// keyed by the first 16 bytes of the SHA-256 digest of the channel password, with an IV made of
// the first 12 bytes of the SHA-256 digest of a fixed text of the program. The stream is a
// byte-wise XOR, so the same call encrypts and decrypts. The format is the service's; integrity
// rests on TLS with certificate checks, the allowed hosts and the depot signatures.
//
// The IV text is a secret of the format: it is named once, here, and never logged.

#include <string>

namespace norv::pipeline {

// Applies the document key stream of `password` to `text`. Throws evp_exception on a cipher
// failure. Any thread.
std::string apply_details_cipher(const std::string& text, const std::string& password);

}  // namespace norv::pipeline

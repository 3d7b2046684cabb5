#pragma once
// The exceptions of the capsule code: the reader, its streams and the patcher throw them, the
// depot flow and the resource-access code catch them. Each carries its message as its what-text.
//
//   std::runtime_error
//   ├── io_exception           file open, read and write failures
//   │   ├── capsule_exception  container format, key version, key derivation, base64 key, names
//   │   ├── evp_exception      AES-GCM failures
//   │   └── xz_exception       xz decoder failures and the decoded-size cap
//   └── xdelta_exception       VCDIFF patch failures and the patched-size cap

#include <stdexcept>
#include <string>

namespace norv::pipeline {

class io_exception : public std::runtime_error {
 public:
  explicit io_exception(const std::string& message) : std::runtime_error(message) {}
};

class capsule_exception : public io_exception {
 public:
  explicit capsule_exception(const std::string& message) : io_exception(message) {}
};

class evp_exception : public io_exception {
 public:
  explicit evp_exception(const std::string& message) : io_exception(message) {}
};

class xz_exception : public io_exception {
 public:
  explicit xz_exception(const std::string& message) : io_exception(message) {}
};

class xdelta_exception : public std::runtime_error {
 public:
  explicit xdelta_exception(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace norv::pipeline

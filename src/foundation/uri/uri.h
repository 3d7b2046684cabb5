#pragma once
// Addresses of the form scheme "://" host "/" path, split into their parts and checked.
//
// `pipeline_uri` is the address of a file inside a depot of the update pipeline:
// "pipeline://<depot>/<path inside the depot>". The path part is later joined to the depot's
// folder, so a path that starts with "/", holds an empty element ("//") or two dots in a row is
// invalid: it could lead outside the folder. Construction never throws; callers test is_valid()
// before they use the parts. Objects are values: one thread at a time per object.

#include <string>

namespace norv::util {

class uri {
 public:
  explicit uri(const std::string& text);
  virtual ~uri() = default;

  virtual bool is_valid() const { return valid_; }

  // The parts are empty when the text did not match; a text that matched but failed a check
  // keeps them.
  std::string scheme() const { return scheme_; }
  std::string host() const { return host_; }
  std::string path() const { return path_; }

  // scheme "://" (host "/" when the host is not empty) path.
  std::string to_string() const;

 protected:
  bool valid_ = false;

 private:
  std::string scheme_;
  std::string host_;
  std::string path_;
};

class pipeline_uri : public uri {
 public:
  explicit pipeline_uri(const std::string& text);

  // Valid, with the scheme "pipeline" and a depot name.
  bool is_valid() const override { return valid_ && !host().empty(); }
  std::string depot() const { return host(); }
};

}  // namespace norv::util

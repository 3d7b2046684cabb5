#pragma once
// Directory listings over norv::filesystem::path. "." and ".." are never listed; with
// skip_permission_denied a folder that cannot be opened for lack of access lists nothing. Copies of
// an iterator share one listing state; two iterators are equal when they share it (or both are
// the end). operator++ throws std::filesystem::filesystem_error itself. An iterator belongs to
// one thread at a time.

#include <filesystem>
#include <system_error>

#include "foundation/filesystem/file_status.h"
#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/path.h"

namespace norv::filesystem {

// A copy of one listing entry: its full path and the attributes the listing returned.
class directory_entry {
 public:
  directory_entry() = default;
  explicit directory_entry(std::filesystem::directory_entry entry) : entry_(std::move(entry)) {}

  filesystem::path path() const { return filesystem::path(entry_.path()); }
  const std::filesystem::directory_entry& native() const noexcept { return entry_; }

 private:
  std::filesystem::directory_entry entry_;
};

namespace detail {

inline std::filesystem::directory_options to_standard(directory_options options) {
  return static_cast<std::filesystem::directory_options>(static_cast<std::uint32_t>(options));
}

// The operation a failed increment names.
inline const char* increment_name(const std::filesystem::directory_iterator*) {
  return "directory_iterator::operator++";
}
inline const char* increment_name(const std::filesystem::recursive_directory_iterator*) {
  return "recursive_directory_iterator::operator++";
}

// Opens a standard listing; a failure raises our error named after the constructor.
template <typename Standard>
Standard open_listing(const char* name, const path& p) {
  return translated_call([&] {
    std::error_code ec;
    Standard it(p.native(), ec);
    if (ec) throw std::filesystem::filesystem_error(name, p.native(), ec);
    return it;
  });
}

// The shared shape of both iterators over a standard iterator type.
template <typename Standard>
class basic_directory_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = directory_entry;
  using difference_type = std::ptrdiff_t;
  using pointer = const directory_entry*;
  using reference = const directory_entry&;

  basic_directory_iterator() = default;
  basic_directory_iterator(const path& p, std::error_code& ec)
      : basic_directory_iterator(p, directory_options::none, ec) {}
  basic_directory_iterator(const path& p, directory_options options, std::error_code& ec)
      : it_(p.native(), to_standard(options), ec) {
    refresh();
  }

  directory_entry operator*() const { return entry_; }
  const directory_entry* operator->() const { return &entry_; }
  basic_directory_iterator& operator++() {
    std::error_code ec;
    it_.increment(ec);
    if (ec)
      throw std::filesystem::filesystem_error(increment_name(static_cast<const Standard*>(nullptr)), ec);
    refresh();
    return *this;
  }
  friend bool operator==(const basic_directory_iterator& a, const basic_directory_iterator& b) {
    return a.it_ == b.it_;
  }
  friend bool operator!=(const basic_directory_iterator& a, const basic_directory_iterator& b) {
    return !(a == b);
  }

 protected:
  explicit basic_directory_iterator(Standard it) : it_(std::move(it)) { refresh(); }

 private:
  void refresh() {
    if (it_ != Standard()) entry_ = directory_entry(*it_);
  }

  Standard it_;
  directory_entry entry_;
};

}  // namespace detail

class directory_iterator : public detail::basic_directory_iterator<std::filesystem::directory_iterator> {
 public:
  using basic_directory_iterator::basic_directory_iterator;
  // Throwing form: a failure raises norv::filesystem::filesystem_error.
  explicit directory_iterator(const path& p)
      : basic_directory_iterator(detail::open_listing<std::filesystem::directory_iterator>(
            "directory_iterator::directory_iterator", p)) {}
};

// Descends into sub-folders; links to folders are not followed.
class recursive_directory_iterator
    : public detail::basic_directory_iterator<std::filesystem::recursive_directory_iterator> {
 public:
  using basic_directory_iterator::basic_directory_iterator;
  explicit recursive_directory_iterator(const path& p)
      : basic_directory_iterator(detail::open_listing<std::filesystem::recursive_directory_iterator>(
            "recursive_directory_iterator::recursive_directory_iterator", p)) {}
};

inline directory_iterator begin(directory_iterator it) noexcept { return it; }
inline directory_iterator end(const directory_iterator&) noexcept { return {}; }
inline recursive_directory_iterator begin(recursive_directory_iterator it) noexcept { return it; }
inline recursive_directory_iterator end(const recursive_directory_iterator&) noexcept { return {}; }

}  // namespace norv::filesystem

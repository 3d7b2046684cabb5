#pragma once
// norv::filesystem::path: the path value of the whole framework.
//
// A path holds one native Linux path. Narrow text goes in and comes out as UTF-8; wide text is
// converted strictly at the boundary, so invalid UTF-8 or a wide character in the surrogate range
// gives the empty path (or empty text), never an exception. Element grammar, decomposition and
// comparison are those of std::filesystem::path on this platform ('/' is the only separator).
//
// A path is a plain value: distinct objects are independent, one object shared between threads
// needs outside locking.

#include <cstdint>
#include <filesystem>
#include <string>

namespace norv::filesystem {

class path {
 public:
  class iterator;

  path() = default;
  // UTF-8 text; with `utf8` false the text is read in `code_page` (0: the file-API code page,
  // which is UTF-8 here). Invalid text gives the empty path.
  path(const std::string& text, bool utf8 = true, std::uint32_t code_page = 0);
  path(const char* text, bool utf8 = true, std::uint32_t code_page = 0);
  path(const std::wstring& text);
  path(const wchar_t* text);
  // Adopts a native path as it is (bytes from the file system need no conversion).
  explicit path(std::filesystem::path native) : native_(std::move(native)) {}

  const std::filesystem::path& native() const noexcept { return native_; }

  std::string string() const;
  std::string generic_string() const;
  std::string code_page_string(std::uint32_t code_page = 0) const;
  std::wstring wstring() const;

  path root_name() const { return path(native_.root_name()); }
  path root_directory() const { return path(native_.root_directory()); }
  path root_path() const { return path(native_.root_path()); }
  path relative_path() const { return path(native_.relative_path()); }
  path parent_path() const { return path(native_.parent_path()); }
  path filename() const { return path(native_.filename()); }
  path stem() const { return path(native_.stem()); }
  path extension() const { return path(native_.extension()); }

  bool empty() const noexcept { return native_.empty(); }
  bool has_root_name() const { return native_.has_root_name(); }
  bool has_parent_path() const { return native_.has_parent_path(); }
  bool has_extension() const { return native_.has_extension(); }
  bool is_absolute() const { return native_.is_absolute(); }

  // Appends the other path's text with no separator.
  path& concat(const path& other);
  // '/' is already the preferred separator here: the path stays as it is.
  path& make_preferred();
  // Removes the last file-name element in place and returns a copy of the result.
  path remove_filename();
  // A new path whose extension is `extension` ("temp" and ".temp" give the same result).
  path replace_extension(const std::string& extension) const;
  path lexically_relative(const path& base) const;

  path& operator/=(const path& other);
  friend path operator/(const path& left, const path& right) {
    path result(left);
    result /= right;
    return result;
  }
  friend bool operator==(const path& a, const path& b) { return a.native_ == b.native_; }
  friend bool operator!=(const path& a, const path& b) { return !(a == b); }
  friend bool operator<(const path& a, const path& b) { return a.native_ < b.native_; }

  iterator begin() const;
  iterator end() const;

 private:
  std::filesystem::path native_;
};

// Walks the elements of one path (root directory first when there is one, then each name). The
// iterated path must outlive the iterator.
class path::iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = path;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = path;

  iterator() = default;
  explicit iterator(std::filesystem::path::iterator position) : position_(position) {}

  path operator*() const { return path(*position_); }
  iterator& operator++() {
    ++position_;
    return *this;
  }
  iterator operator++(int) {
    iterator before = *this;
    ++position_;
    return before;
  }
  friend bool operator==(const iterator& a, const iterator& b) { return a.position_ == b.position_; }
  friend bool operator!=(const iterator& a, const iterator& b) { return !(a == b); }

 private:
  std::filesystem::path::iterator position_;
};

}  // namespace norv::filesystem

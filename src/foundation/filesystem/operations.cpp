#include "foundation/filesystem/operations.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "foundation/filesystem/copy_whole_file.h"
#include "foundation/filesystem/move_across_volumes.h"
#include "standins/faults.h"
#include "standins/utf.h"
#include "standins/windows_error.h"
#include "win/known_folders.h"
#include "win/last_error.h"

namespace norv::filesystem {
namespace fs = std::filesystem;
namespace {

const fs::path& native(const path& p) { return p.native(); }

file_type to_file_type(fs::file_type type) {
  switch (type) {
    case fs::file_type::none:
      return file_type::none;
    case fs::file_type::not_found:
      return file_type::not_found;
    case fs::file_type::regular:
      return file_type::regular;
    case fs::file_type::directory:
      return file_type::directory;
    case fs::file_type::symlink:
      return file_type::symlink;
    case fs::file_type::block:
      return file_type::block;
    case fs::file_type::character:
      return file_type::character;
    case fs::file_type::fifo:
      return file_type::fifo;
    case fs::file_type::socket:
      return file_type::socket;
    case fs::file_type::unknown:
      return file_type::undetermined;
  }
  return file_type::undetermined;
}

// The fault points of the stand-in platform (standins/faults.h): a rename refused as a file in
// use, and a write to a full volume as its C runtime error. The names are passed without a copy,
// so an unarmed point costs only its atomic check.
bool rename_fault(const path& from, const path& to, std::error_code& ec) noexcept {
  const auto fault =
      standins::faults::hit(standins::faults::file_rename, native(from).native(), native(to).native());
  if (fault) ec = standins::make_windows_error(fault->error_or(win::ERROR_SHARING_VIOLATION));
  return fault.has_value();
}

// A removal of an object another process holds open without sharing its deletion. A missing
// object is no failure, as without the fault.
bool delete_fault(const path& p, std::error_code& ec) noexcept {
  const auto fault = standins::faults::hit(standins::faults::file_delete, native(p).native());
  if (!fault) return false;
  std::error_code missing;
  if (fs::symlink_status(native(p), missing).type() == fs::file_type::not_found) return false;
  ec = standins::make_windows_error(fault->error_or(win::ERROR_SHARING_VIOLATION));
  return true;
}

bool write_fault(const path& p, std::error_code& ec) noexcept {
  const auto fault = standins::faults::hit(standins::faults::fs_write, native(p).native());
  if (fault) ec = std::error_code(static_cast<int>(fault->error_or(ENOSPC)), std::generic_category());
  return fault.has_value();
}

// The error-code forms of is_directory and friends also report the not-found error.
bool status_type_is(const fs::file_status& status, fs::file_type type, const std::error_code& ec) {
  return !ec && status.type() == type;
}

void report_missing(std::error_code& ec, fs::file_type type) {
  if (type == fs::file_type::not_found && !ec)
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
}

// The throwing form of an operation over its error-code form: a failure raises the standard
// error named after the operation ("file_size: No such file or directory [path]"), which
// translated_call turns into ours.
template <typename Operation>
auto throwing(const char* name, const path& p1, const path& p2, Operation operation) {
  return translated_call([&] {
    std::error_code ec;
    auto result = operation(ec);
    if (ec) throw fs::filesystem_error(name, native(p1), native(p2), ec);
    return result;
  });
}

template <typename Operation>
auto throwing(const char* name, const path& p, Operation operation) {
  return throwing(name, p, path(), operation);
}

// A status in which a missing object is no error.
fs::file_status query_status(const char* name, const path& p, bool follow_links) {
  return throwing(name, p, [&](std::error_code& ec) {
    auto status = follow_links ? fs::status(native(p), ec) : fs::symlink_status(native(p), ec);
    if (status.type() == fs::file_type::not_found) ec.clear();
    return status;
  });
}

}  // namespace

bool exists(const path& p) { return query_status("exists", p, true).type() != fs::file_type::not_found; }

bool exists(const path& p, std::error_code& ec) noexcept {
  ec.clear();
  return fs::exists(native(p), ec);
}

bool is_directory(const path& p) {
  return query_status("status", p, true).type() == fs::file_type::directory;
}

bool is_directory(const path& p, std::error_code& ec) noexcept {
  ec.clear();
  const auto status = fs::status(native(p), ec);
  report_missing(ec, status.type());
  return status_type_is(status, fs::file_type::directory, ec);
}

bool is_regular_file(const path& p) {
  return query_status("status", p, true).type() == fs::file_type::regular;
}

bool is_regular_file(const path& p, std::error_code& ec) noexcept {
  ec.clear();
  const auto status = fs::status(native(p), ec);
  report_missing(ec, status.type());
  return status_type_is(status, fs::file_type::regular, ec);
}

bool is_symlink(const path& p) {
  return query_status("symlink_status", p, false).type() == fs::file_type::symlink;
}

bool is_symlink(const path& p, std::error_code& ec) noexcept {
  ec.clear();
  const auto status = fs::symlink_status(native(p), ec);
  report_missing(ec, status.type());
  return status_type_is(status, fs::file_type::symlink, ec);
}

bool is_empty(const path& p, std::error_code& ec) noexcept {
  ec.clear();
  const bool empty = fs::is_empty(native(p), ec);
  return !ec && empty;
}

std::uint64_t file_size(const path& p) {
  return throwing("file_size", p, [&](std::error_code& ec) {
    return static_cast<std::uint64_t>(fs::file_size(native(p), ec));
  });
}

std::uint64_t available_space(const path& p, std::error_code& ec) noexcept {
  ec.clear();
  return static_cast<std::uint64_t>(fs::space(native(p), ec).available);
}

// The file clock and the system clock are related through their current times, truncated to
// whole milliseconds, so that the result does not depend on the file clock's epoch.
std::chrono::system_clock::time_point last_write_time(const path& p) {
  const auto file_time =
      throwing("last_write_time", p, [&](std::error_code& ec) { return fs::last_write_time(native(p), ec); });
  // The exact clock conversion: going through now() of both clocks would drift by the time between them.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(file_time));
}

void last_write_time(const path& p, std::chrono::system_clock::time_point time,
                     std::error_code& ec) noexcept {
  ec.clear();
  fs::last_write_time(
      native(p),
      std::chrono::time_point_cast<fs::file_time_type::duration>(std::chrono::file_clock::from_sys(time)),
      ec);
}

file_status status(const path& p) {
  if (is_reparse_point(p)) return {file_type::junction, perms::unknown};
  std::error_code ec;
  const auto status = fs::status(native(p), ec);
  if (ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::unknown)
    throw fs::filesystem_error("status", native(p), ec);
  return {to_file_type(status.type()), static_cast<perms>(static_cast<std::uint32_t>(status.permissions()))};
}

bool is_reparse_point(const path& p) noexcept {
  std::error_code ec;
  return fs::symlink_status(native(p), ec).type() == fs::file_type::symlink;
}

bool is_writable(const std::string& utf8_path) {
  const fs::path target(utf8_path);
  std::error_code ec;
  const auto status = fs::status(target, ec);
  if (ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::unknown)
    throw fs::filesystem_error("status", target, ec);
  return (static_cast<std::uint32_t>(status.permissions()) & 0200) != 0;
}

bool create_directories(const path& p) {
  return throwing("create_directories", p,
                  [&](std::error_code& ec) { return fs::create_directories(native(p), ec); });
}

bool create_directories(const path& p, std::error_code& ec) noexcept {
  ec.clear();
  return fs::create_directories(native(p), ec);
}

void remove(const path& p) {
  throwing("remove", p,
           [&](std::error_code& ec) { return !delete_fault(p, ec) && fs::remove(native(p), ec); });
}

bool remove(const path& p, std::error_code& ec) noexcept {
  ec.clear();
  return !delete_fault(p, ec) && fs::remove(native(p), ec);
}

void rename(const path& from, const path& to) {
  throwing("rename", from, to, [&](std::error_code& ec) {
    rename(from, to, ec);
    return true;
  });
}

void rename(const path& from, const path& to, std::error_code& ec) noexcept {
  ec.clear();
  if (rename_fault(from, to, ec)) return;
  fs::rename(native(from), native(to), ec);
  // A move to another volume copies and deletes.
  if (ec == std::errc::cross_device_link) ec = detail::move_across_volumes(native(from), native(to));
}

void copy_file(const path& from, const path& to, copy_options options, std::error_code& ec) noexcept {
  ec.clear();
  if (write_fault(to, ec)) return;
  // A copy that never replaces a file makes its target whole or not at all.
  if (!any(options & (copy_options::overwrite_existing | copy_options::update_existing))) {
    ec = detail::copy_whole_file(native(from), native(to));
    if (ec == std::errc::file_exists && any(options & copy_options::skip_existing)) ec.clear();
    return;
  }
  auto standard = fs::copy_options::none;
  if (any(options & copy_options::skip_existing)) standard = fs::copy_options::skip_existing;
  if (any(options & copy_options::overwrite_existing)) standard = fs::copy_options::overwrite_existing;
  if (any(options & copy_options::update_existing)) standard = fs::copy_options::update_existing;
  fs::copy_file(native(from), native(to), standard, ec);
}

void copy_file_with_mode(const path& from, const path& to, perms mode, std::error_code& ec) noexcept {
  ec.clear();
  if (write_fault(to, ec)) return;
  ec = detail::copy_whole_file(native(from), native(to), static_cast<mode_t>(mode));
}

namespace {

// A folder by identity, whatever path (and link) leads to it.
struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const path& p) {
  struct stat info {};
  if (::stat(native(p).c_str(), &info) != 0) return std::nullopt;
  return FolderId{info.st_dev, info.st_ino};
}

// `on_copy_path` holds the source and target folders of the copies this one is nested in.
std::error_code copy_tree(const path& from, const path& to, bool copy_symlinks,
                          std::vector<FolderId>& on_copy_path) {
  std::error_code ec;
  const bool source_is_link = is_symlink(from, ec);
  if (ec) return ec;

  if (copy_symlinks && source_is_link) {
    const path target = read_symlink(from, ec);
    if (ec) return ec;
    create_symlink(target, to, ec);
    if (ec) return ec;
  } else if (is_directory(from)) {
    // A folder met again on the way down (through a link back to an ancestor, or a target inside
    // its source) would be copied into itself until the disk or the path length gives out.
    const auto source = folder_id(from);
    if (source && std::find(on_copy_path.begin(), on_copy_path.end(), *source) != on_copy_path.end())
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    create_directories(to, ec);
    if (ec) return ec;
    const std::size_t depth = on_copy_path.size();
    if (source) on_copy_path.push_back(*source);
    if (const auto target = folder_id(to)) on_copy_path.push_back(*target);
    for (fs::directory_iterator it(native(from), ec), end; !ec && it != end; it.increment(ec)) {
      ec = copy_tree(path(it->path()), to / path(it->path().filename()), copy_symlinks, on_copy_path);
      if (ec) break;
    }
    on_copy_path.resize(depth);
    if (ec) return ec;
  } else if (is_regular_file(from) && !source_is_link) {
    // The new file has its source's permission bits already.
    if (!write_fault(to, ec)) ec = detail::copy_whole_file(native(from), native(to));
    return ec;
  }

  // The bits of what the source leads to: a link's own permissions are undetermined (0xFFFF) and
  // would make the target world-writable, set-user-id and sticky. A link target gets none.
  if (exists(to) && !is_symlink(to)) {
    std::error_code status_ec;
    const auto source_status = fs::status(native(from), status_ec);
    if (!status_ec && source_status.permissions() != fs::perms::unknown)
      permissions(to, static_cast<perms>(static_cast<std::uint32_t>(source_status.permissions())),
                  perm_options::replace, ec);
  }
  return ec;
}

}  // namespace

std::error_code copy(const path& from, const path& to, bool copy_symlinks) {
  std::vector<FolderId> on_copy_path;
  return copy_tree(from, to, copy_symlinks, on_copy_path);
}

void create_symlink(const path& target, const path& link, std::error_code& ec) noexcept {
  ec.clear();
  // Separator runs become one separator; "." and ".." stay, since they are resolved from the link.
  std::string cleaned;
  for (const char c : target.string())
    if (c != '/' || cleaned.empty() || cleaned.back() != '/') cleaned.push_back(c);
  fs::create_symlink(cleaned, native(link), ec);
}

path read_symlink(const path& link, std::error_code& ec) {
  ec.clear();
  return path(fs::read_symlink(native(link), ec));
}

void permissions(const path& p, perms bits, std::error_code& ec) noexcept {
  permissions(p, bits, perm_options::replace, ec);
}

void permissions(const path& p, perms bits, perm_options options, std::error_code& ec) noexcept {
  ec.clear();
  fs::perm_options standard;
  if (any(options & perm_options::remove))
    standard = fs::perm_options::remove;
  else if (any(options & perm_options::add))
    standard = fs::perm_options::add;
  else
    standard = fs::perm_options::replace;
  if (any(options & perm_options::nofollow)) standard |= fs::perm_options::nofollow;
  fs::permissions(native(p), static_cast<fs::perms>(static_cast<std::uint32_t>(bits & perms::mask)), standard,
                  ec);
}

path canonical(const path& p) {
  return throwing("canonical", p, [&](std::error_code& ec) { return path(fs::canonical(native(p), ec)); });
}

path canonical(const path& p, std::error_code& ec) {
  ec.clear();
  return path(fs::canonical(native(p), ec));
}

path canonical(const path& p, const path& base) { return canonical(absolute(p, base)); }

path weakly_canonical(const path& p) {
  return throwing("weakly_canonical", p,
                  [&](std::error_code& ec) { return path(fs::weakly_canonical(native(p), ec)); });
}

path absolute(const path& p, const path& base) {
  if (p.is_absolute()) return p;
  const path absolute_base = base.is_absolute() ? base : throwing("absolute", base, [&](std::error_code& ec) {
    return path(fs::absolute(native(base), ec));
  });
  if (p.empty()) return absolute_base;
  path result = p.has_root_name() ? p.root_name() : absolute_base.root_name();
  result.concat(absolute_base.root_directory());
  result /= absolute_base.relative_path();
  if (!p.relative_path().empty()) result /= p.relative_path();
  return result;
}

// The folder the system names for temporary files: the stand-in platform's (the current
// account's Temp folder in the system root), never TMPDIR or the shared /tmp, where another user
// could plant a folder for our files. Empty when it cannot be told.
static fs::path reported_temp_folder() {
  const win::DWORD needed = win::GetTempPathW(0, nullptr);
  if (needed == 0) return {};
  std::wstring buffer(needed, L'\0');
  const win::DWORD length = win::GetTempPathW(needed, buffer.data());
  if (length == 0 || length >= needed) return {};
  buffer.resize(length);
  auto text = standins::utf::to_utf8(buffer);
  if (!text) return {};
  while (text->size() > 1 && text->back() == '/') text->pop_back();
  return *text;
}

path temp_directory_path() {
  constexpr const char* kMessage = "Unable to resolve or create temp directory";
  const fs::path reported = reported_temp_folder();
  if (reported.empty())
    throw filesystem_error(kMessage, path(), std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code ec;
  auto status = fs::status(reported, ec);
  if (status.type() == fs::file_type::directory) return weakly_canonical(path(reported));
  if (status.type() == fs::file_type::not_found) {
    fs::create_directories(reported, ec);
    if (ec) throw filesystem_error(kMessage, path(reported), ec);
    status = fs::status(reported, ec);
  } else if (ec) {
    throw filesystem_error(kMessage, path(reported), ec);
  }
  if (status.type() != fs::file_type::directory)
    throw filesystem_error(kMessage, path(reported), std::error_code());
  return path(reported);
}

unique_file open_file(const path& p, const std::string& mode) {
  if (p.empty()) return nullptr;
  std::string flags = mode;
  flags += 'e';  // O_CLOEXEC: children inherit only what is passed on purpose
  return unique_file(std::fopen(p.string().c_str(), flags.c_str()));
}

std::optional<std::string> read_file(const path& p) {
  const unique_file file = open_file(p, "rb");
  if (!file) return std::nullopt;
  if (const auto fault = standins::faults::hit(standins::faults::fs_read, native(p).native())) {
    errno = static_cast<int>(fault->error_or(EIO));
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(::fileno(file.get()), &info) != 0) return std::nullopt;
  if (S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return std::nullopt;
  }
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return std::string();
  const long size = std::ftell(file.get());
  if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return std::string();
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    // A file that shrank meanwhile sets no error of its own.
    if (!std::ferror(file.get())) errno = EIO;
    return std::nullopt;
  }
  return bytes;
}

bool write_file(const path& p, const std::string& bytes) {
  std::error_code ec;
  if (p.has_parent_path()) create_directories(p.parent_path(), ec);
  if (ec) return false;
  unique_file file = open_file(p, "wb");
  if (!file) return false;
  if (write_fault(p, ec)) {
    errno = ec.value();
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  const bool flushed = std::fflush(file.get()) == 0;
  // A write error may show only now (a full or remote file system reports it at close).
  const bool closed = std::fclose(file.release()) == 0;
  return written && flushed && closed;
}

bool write_file(const path& p, std::istream& input) {
  std::error_code ec;
  if (p.has_parent_path()) create_directories(p.parent_path(), ec);
  if (ec) return false;
  std::ofstream output(native(p), std::ios::binary | std::ios::trunc);
  if (!output) return false;
  if (write_fault(p, ec)) {
    errno = ec.value();
    return false;
  }
  std::vector<char> chunk(128 * 1024);
  while (input) {
    input.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    output.write(chunk.data(), input.gcount());
  }
  output.close();  // reports a write error that only the close shows
  return input.eof() && !output.fail();
}

path unique_path(const std::string& model) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = model;
  std::array<unsigned char, 64> random{};
  std::size_t used = random.size();
  for (char& c : text) {
    if (c != '%') continue;
    if (used == random.size()) {
      // getrandom blocks only before the kernel's pool is first initialised, and is thread-safe.
      std::size_t filled = 0;
      while (filled < random.size()) {
        const ssize_t got = ::getrandom(random.data() + filled, random.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
        filled += static_cast<std::size_t>(got);
      }
      used = 0;
    }
    c = kDigits[random[used++] & 0x0F];
  }
  return path(text);
}

}  // namespace norv::filesystem

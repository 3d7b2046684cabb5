/*
 * Converts between code-page bytes and wide text, leaving the cause of a failure in the thread's
 * last-error value. The whole-string functions go through convert_whole, which measures, allocates
 * and converts; the facet functions do_in and do_out write straight into the caller's buffer.
 * ToUtf8 and ToUtf16 use the whole-string path with a converter made for the call.
 */
#include "foundation/strings/code_converter.h"

#include <limits>
#include <new>

#include "win/last_error.h"
#include "win/text_conversion.h"

namespace utils::string {
namespace {

// Flags for strict conversion to a narrow code page.
win::DWORD narrow_flags(std::uint32_t code_page) {
  // WC_ERR_INVALID_CHARS, which makes invalid wide characters fail instead of being replaced,
  // applies to these two code pages only. Code page 0, the system default, gets no flags at all.
  if (code_page == win::CP_UTF8 || code_page == win::CP_GB18030)
    return win::WC_ERR_INVALID_CHARS | win::WC_NO_BEST_FIT_CHARS;
  return code_page == 0 ? 0 : win::WC_NO_BEST_FIT_CHARS;
}

// Probes the output size, converts at that size and drops a terminating NUL that the input
// carried inside its length. Shared by both directions.
template <typename Out, typename In, typename Convert>
std::basic_string<Out> convert_whole(const In* data, std::size_t size, Convert convert) {
  // Tested before the size, so a null pointer is an error even with length 0.
  if (data == nullptr) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return {};
  }
  if (size == 0) {
    // An empty result is also the failure value; error 0 is what marks this one as a success.
    win::SetLastError(win::ERROR_SUCCESS);
    return {};
  }
  // The conversion calls take int lengths, so a larger size would not survive the cast below.
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return {};
  }
  const int input_length = static_cast<int>(size);
  // A null output of capacity 0 asks for the required size only. If this fails, the last error set
  // by the call is left for the caller.
  const int needed = convert(data, input_length, nullptr, 0);
  if (needed <= 0) return {};
  try {
    std::basic_string<Out> result(static_cast<std::size_t>(needed), Out{});
    const int written = convert(data, input_length, result.data(), needed);
    if (written != needed) {
      // Leaving error 0 here would make the failure look like empty input.
      if (win::GetLastError() == win::ERROR_SUCCESS) win::SetLastError(win::ERROR_UNIDENTIFIED_ERROR);
      return {};
    }
    // With an explicit length the NUL is converted like any other character: L"ab" passed with
    // size 3 gives three bytes, and the last is dropped. Only one is removed, and the result
    // cannot be empty here because needed is positive.
    if (data[size - 1] == In{}) result.pop_back();
    return result;
  } catch (const std::length_error&) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
  } catch (const std::bad_alloc&) {
    win::SetLastError(win::ERROR_NOT_ENOUGH_MEMORY);
  }
  return {};
}

// Shared checks of do_in and do_out: null pointers and reversed ranges are errors.
template <typename A, typename B>
bool ranges_usable(const A* from, const A* from_end, const B* to, const B* to_end) {
  // Null pointers must be ruled out before the ordering tests, and they get an error code of their
  // own.
  if (!from || !from_end || !to || !to_end) {
    win::SetLastError(win::ERROR_INVALID_ADDRESS);
    return false;
  }
  if (from_end < from || to_end < to) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace

std::wstring CodeConverterImpl::FromBytes(const char* data, std::size_t size) const {
  return convert_whole<wchar_t>(data, size, [this](const char* in, int length, wchar_t* out, int capacity) {
    return win::MultiByteToWideChar(source_code_page_, win::MB_ERR_INVALID_CHARS, in, length, out, capacity);
  });
}

std::string CodeConverterImpl::ToBytes(const wchar_t* data, std::size_t size) const {
  const auto flags = narrow_flags(target_code_page_);
  return convert_whole<char>(data, size, [this, flags](const wchar_t* in, int length, char* out, int capacity) {
    return win::WideCharToMultiByte(target_code_page_, flags, in, length, out, capacity, nullptr, nullptr);
  });
}

bool CodeConverterImpl::do_always_noconv() const noexcept {
  win::SetLastError(win::ERROR_SUCCESS);
  return false;
}

// The bound a codecvt reports for the bytes making up one wide character; valid UTF-8 needs at
// most 4.
int CodeConverterImpl::do_max_length() const noexcept { return 6; }

// By the codecvt convention, 0 means that the number of bytes per character varies.
int CodeConverterImpl::do_encoding() const noexcept {
  win::SetLastError(win::ERROR_SUCCESS);
  return 0;
}

CodeConverterImpl::result CodeConverterImpl::do_in(state_type&, const char* from, const char* from_end,
                                                   const char*& from_next, wchar_t* to, wchar_t* to_end,
                                                   wchar_t*& to_next) const {
  // Set before any check, so every early return and failure reports nothing consumed and nothing
  // written.
  from_next = from;
  to_next = to;
  if (!ranges_usable(from, from_end, to, to_end)) return error;
  // The conversion call treats a zero length as an error, so an empty range has to succeed here.
  if (from == from_end) return ok;
  const int written = win::MultiByteToWideChar(source_code_page_, win::MB_ERR_INVALID_CHARS, from,
                                               static_cast<int>(from_end - from), to,
                                               static_cast<int>(to_end - to));
  if (written > 0) {
    // Conversion is all or nothing: success consumes the entire input.
    from_next = from_end;
    to_next = to + written;
    return ok;
  }
  // partial means only that the output is too small. As from_next has not moved, the caller has to
  // retry the whole range with more room; a sequence cut off at the end of the input is error, not
  // partial.
  return win::GetLastError() == win::ERROR_INSUFFICIENT_BUFFER ? partial : error;
}

CodeConverterImpl::result CodeConverterImpl::do_out(state_type&, const wchar_t* from,
                                                    const wchar_t* from_end, const wchar_t*& from_next,
                                                    char* to, char* to_end, char*& to_next) const {
  from_next = from;
  to_next = to;
  if (!ranges_usable(from, from_end, to, to_end)) return error;
  if (from == from_end) return ok;
  // Same all-or-nothing scheme as do_in, with the flags chosen by the target code page.
  const int written = win::WideCharToMultiByte(target_code_page_, narrow_flags(target_code_page_), from,
                                               static_cast<int>(from_end - from), to,
                                               static_cast<int>(to_end - to), nullptr, nullptr);
  if (written > 0) {
    from_next = from_end;
    to_next = to + written;
    return ok;
  }
  return win::GetLastError() == win::ERROR_INSUFFICIENT_BUFFER ? partial : error;
}

// No shift state is kept between calls, so there is nothing to write and noconv is returned.
CodeConverterImpl::result CodeConverterImpl::do_unshift(state_type&, char* to, char*, char*& to_next) const {
  win::SetLastError(win::ERROR_SUCCESS);
  to_next = to;
  return noconv;
}

int CodeConverterImpl::do_length(state_type&, const char* from, const char* from_end, std::size_t max) const {
  if (max == 0) {
    win::SetLastError(win::ERROR_SUCCESS);
    return 0;
  }
  if (!from || !from_end || from_end <= from) return 0;
  const int units = win::MultiByteToWideChar(source_code_page_, win::MB_ERR_INVALID_CHARS, from,
                                             static_cast<int>(from_end - from), nullptr, 0);
  if (units <= 0) return 0;
  return static_cast<std::size_t>(units) < max ? units : static_cast<int>(max);
}

// Invalid text and empty text both give an empty string; only the last-error value, read before
// another call changes it, tells them apart.
std::string ToUtf8(const std::wstring& text) {
  const CodeConverterUtf converter;
  return converter.ToBytes(text);
}

std::wstring ToUtf16(const std::string& text) {
  const CodeConverterUtf converter;
  return converter.FromBytes(text);
}

}  // namespace utils::string

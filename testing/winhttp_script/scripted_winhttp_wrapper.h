#pragma once
// A WinHTTP wrapper that plays a script instead of calling the platform, so that a test reaches
// every branch of the WinHTTP back end: which operation fails with which last error, the status
// and Content-Length the response announces, and the body as pieces, one per data query (a piece
// may fail its data query or its read). It records what the back end sent. Header-only; used by
// one worker at a time, read by the test after the query ended.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "downloader/winhttp_wrapper.h"
#include "win/last_error.h"

namespace testing_support::winhttp {

class ScriptedWinHttpWrapper : public norv::downloader::IWinHttpWrapper {
 public:
  struct Piece {
    std::string data;
    std::optional<win::DWORD> availableError{};  // the data query fails with this
    std::optional<win::DWORD> readError{};       // the read fails with this
  };

  // Operation name ("open", "setOption", "connect", ...) -> the last error it fails with.
  std::map<std::string, win::DWORD> failures;
  win::DWORD status = 200;
  std::optional<std::uint64_t> contentLength;  // none: the header is missing (12150)
  std::deque<Piece> pieces;                    // after the last one, data queries announce 0

  // What the back end did.
  std::vector<std::string> calls;
  std::wstring requestPath;
  win::DWORD requestFlags = 0;
  std::wstring sentHeaders;
  int closedHandles = 0;

  win::HINTERNET open(win::LPCWSTR, win::DWORD, win::LPCWSTR, win::LPCWSTR, win::DWORD) override {
    return fails("open") ? nullptr : handle(1);
  }
  win::HINTERNET connect(win::HINTERNET, win::LPCWSTR, win::INTERNET_PORT, win::DWORD) override {
    return fails("connect") ? nullptr : handle(2);
  }
  win::HINTERNET openRequest(win::HINTERNET, win::LPCWSTR, win::LPCWSTR object, win::LPCWSTR, win::LPCWSTR,
                             const wchar_t**, win::DWORD flags) override {
    requestPath = object;
    requestFlags = flags;
    return fails("openRequest") ? nullptr : handle(3);
  }
  win::BOOL sendRequest(win::HINTERNET, win::LPCWSTR headers, win::DWORD, void*, win::DWORD, win::DWORD,
                        win::DWORD_PTR) override {
    sentHeaders = headers;
    return !fails("sendRequest");
  }
  win::BOOL receiveResponse(win::HINTERNET, void*) override { return !fails("receiveResponse"); }
  win::BOOL queryHeaders(win::HINTERNET, win::DWORD level, win::LPCWSTR, void* buffer, win::DWORD* length,
                         win::DWORD*) override {
    if (fails("queryHeaders")) return win::FALSE;
    const win::DWORD what = level & ~win::WINHTTP_QUERY_FLAG_NUMBER;
    std::uint64_t number = 0;
    if (what == win::WINHTTP_QUERY_STATUS_CODE) {
      number = status;
    } else if (what == win::WINHTTP_QUERY_CONTENT_LENGTH && contentLength) {
      number = *contentLength;
    } else {
      win::SetLastError(win::ERROR_WINHTTP_HEADER_NOT_FOUND);
      return win::FALSE;
    }
    if (*length >= 8) {
      std::memcpy(buffer, &number, 8);
    } else {
      const auto small = static_cast<win::DWORD>(number);
      std::memcpy(buffer, &small, 4);
    }
    return win::TRUE;
  }
  win::BOOL queryDataAvailable(win::HINTERNET, win::DWORD* available) override {
    calls.emplace_back("queryDataAvailable");
    if (pieces.empty()) {
      *available = 0;
      return win::TRUE;
    }
    if (pieces.front().availableError) {
      win::SetLastError(*pieces.front().availableError);
      pieces.pop_front();
      return win::FALSE;
    }
    *available = static_cast<win::DWORD>(pieces.front().data.size());
    return win::TRUE;
  }
  win::BOOL readData(win::HINTERNET, void* buffer, win::DWORD toRead, win::DWORD* read) override {
    calls.emplace_back("readData");
    if (pieces.empty()) {
      *read = 0;
      return win::TRUE;
    }
    Piece piece = pieces.front();
    pieces.pop_front();
    if (piece.readError) {
      win::SetLastError(*piece.readError);
      return win::FALSE;
    }
    const auto count = std::min<std::size_t>(toRead, piece.data.size());
    std::memcpy(buffer, piece.data.data(), count);
    *read = static_cast<win::DWORD>(count);
    return win::TRUE;
  }
  win::BOOL closeHandle(win::HINTERNET h) override {
    if (h == nullptr) return win::FALSE;
    ++closedHandles;
    return win::TRUE;
  }
  win::BOOL crackUrl(win::LPCWSTR url, win::DWORD length, win::DWORD flags, win::URL_COMPONENTS* parts) override {
    if (fails("crackUrl")) return win::FALSE;
    return win::WinHttpCrackUrl(url, length, flags, parts);  // the real parser: it keeps no state
  }
  win::BOOL setOption(win::HINTERNET, win::DWORD option, void*, win::DWORD) override {
    return !fails("setOption" + std::to_string(option));
  }

 private:
  bool fails(const std::string& operation) {
    calls.push_back(operation);
    const auto it = failures.find(operation);
    if (it == failures.end()) return false;
    win::SetLastError(it->second);
    return true;
  }
  static win::HINTERNET handle(std::uintptr_t n) { return reinterpret_cast<win::HINTERNET>(n); }
};

}  // namespace testing_support::winhttp

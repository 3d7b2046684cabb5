/*
 * Passes handles and results straight through and keeps none of them. The calls build on each
 * other: a session from open, a connection made from it, a request made from that, then
 * sendRequest, receiveResponse, queryHeaders and alternating queryDataAvailable and readData until
 * the body ends. A failure shows as a null handle or FALSE, with the reason in the thread's
 * last-error value, so the caller must read that before making another call that may change it.
 * Closing each handle is the caller's job.
 */
#pragma once
// Every WinHTTP call of the WinHTTP back end goes through this interface, so that a test can
// script the platform's answers. WinHttpWrapper forwards each operation to the function of the
// same name (win/winhttp.h). Threads: one query's wrapper is used by its worker only.

#include "win/winhttp.h"

namespace norv::downloader {

// A new operation must be added here, in WinHttpWrapper and in the scripted wrapper of the tests,
// since each one is pure virtual.
class IWinHttpWrapper {
 public:
  virtual ~IWinHttpWrapper() = default;
  virtual win::HINTERNET open(win::LPCWSTR agent, win::DWORD accessType, win::LPCWSTR proxy, win::LPCWSTR bypass,
                              win::DWORD flags) = 0;
  // Does not contact the server yet, so an unreachable host normally shows up only in sendRequest.
  virtual win::HINTERNET connect(win::HINTERNET session, win::LPCWSTR server, win::INTERNET_PORT port,
                                 win::DWORD reserved) = 0;
  virtual win::HINTERNET openRequest(win::HINTERNET connection, win::LPCWSTR verb, win::LPCWSTR object,
                                     win::LPCWSTR version, win::LPCWSTR referrer, const wchar_t** acceptTypes,
                                     win::DWORD flags) = 0;
  // headersLength counts characters, not bytes; -1 stands for a zero-terminated string.
  virtual win::BOOL sendRequest(win::HINTERNET request, win::LPCWSTR headers, win::DWORD headersLength,
                                void* optional, win::DWORD optionalLength, win::DWORD totalLength,
                                win::DWORD_PTR context) = 0;
  // Has to succeed before the status or other response headers can be queried.
  virtual win::BOOL receiveResponse(win::HINTERNET request, void* reserved) = 0;
  // bufferLength is in bytes and works both ways: the buffer's size going in, the size written or
  // needed coming out.
  virtual win::BOOL queryHeaders(win::HINTERNET request, win::DWORD infoLevel, win::LPCWSTR name, void* buffer,
                                 win::DWORD* bufferLength, win::DWORD* index) = 0;
  // TRUE with *available at 0 means the end of the body, not an error.
  virtual win::BOOL queryDataAvailable(win::HINTERNET request, win::DWORD* available) = 0;
  virtual win::BOOL readData(win::HINTERNET request, void* buffer, win::DWORD toRead, win::DWORD* read) = 0;
  // A null handle gives false without a call.
  virtual win::BOOL closeHandle(win::HINTERNET handle) = 0;
  // With null component pointers and non-zero lengths, the results point into url and are not
  // zero-terminated, so url must outlive them.
  virtual win::BOOL crackUrl(win::LPCWSTR url, win::DWORD length, win::DWORD flags,
                             win::URL_COMPONENTS* components) = 0;
  // Options set on a session are inherited only by handles created from it afterwards, so they
  // belong before connect.
  virtual win::BOOL setOption(win::HINTERNET handle, win::DWORD option, void* buffer, win::DWORD length) = 0;
};

class WinHttpWrapper : public IWinHttpWrapper {
 public:
  win::HINTERNET open(win::LPCWSTR agent, win::DWORD accessType, win::LPCWSTR proxy, win::LPCWSTR bypass,
                      win::DWORD flags) override {
    return win::WinHttpOpen(agent, accessType, proxy, bypass, flags);
  }
  win::HINTERNET connect(win::HINTERNET session, win::LPCWSTR server, win::INTERNET_PORT port,
                         win::DWORD reserved) override {
    return win::WinHttpConnect(session, server, port, reserved);
  }
  win::HINTERNET openRequest(win::HINTERNET connection, win::LPCWSTR verb, win::LPCWSTR object, win::LPCWSTR version,
                             win::LPCWSTR referrer, const wchar_t** acceptTypes, win::DWORD flags) override {
    return win::WinHttpOpenRequest(connection, verb, object, version, referrer, acceptTypes, flags);
  }
  win::BOOL sendRequest(win::HINTERNET request, win::LPCWSTR headers, win::DWORD headersLength, void* optional,
                        win::DWORD optionalLength, win::DWORD totalLength, win::DWORD_PTR context) override {
    return win::WinHttpSendRequest(request, headers, headersLength, optional, optionalLength, totalLength, context);
  }
  win::BOOL receiveResponse(win::HINTERNET request, void* reserved) override {
    return win::WinHttpReceiveResponse(request, reserved);
  }
  win::BOOL queryHeaders(win::HINTERNET request, win::DWORD infoLevel, win::LPCWSTR name, void* buffer,
                         win::DWORD* bufferLength, win::DWORD* index) override {
    return win::WinHttpQueryHeaders(request, infoLevel, name, buffer, bufferLength, index);
  }
  win::BOOL queryDataAvailable(win::HINTERNET request, win::DWORD* available) override {
    return win::WinHttpQueryDataAvailable(request, available);
  }
  win::BOOL readData(win::HINTERNET request, void* buffer, win::DWORD toRead, win::DWORD* read) override {
    return win::WinHttpReadData(request, buffer, toRead, read);
  }
  win::BOOL closeHandle(win::HINTERNET handle) override {
    // Lets clean-up pass handles that were never opened. The caller's copy is not cleared, so it
    // must not close the same handle twice.
    return handle == nullptr ? win::FALSE : win::WinHttpCloseHandle(handle);
  }
  win::BOOL crackUrl(win::LPCWSTR url, win::DWORD length, win::DWORD flags, win::URL_COMPONENTS* components) override {
    return win::WinHttpCrackUrl(url, length, flags, components);
  }
  win::BOOL setOption(win::HINTERNET handle, win::DWORD option, void* buffer, win::DWORD length) override {
    return win::WinHttpSetOption(handle, option, buffer, length);
  }
};

}  // namespace norv::downloader

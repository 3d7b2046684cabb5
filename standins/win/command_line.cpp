/*
 * Splits a command line into a program and its arguments by the Windows quoting rules.
 * split_command_line moves one index forward through the text, first over the program, which has
 * simpler rules, then over each argument. CommandLineToArgvW passes non-empty text to it, uses the
 * path of the running program otherwise, and packs the words into a single allocation that the
 * caller owns.
 */
#include "win/command_line.h"

#include <unistd.h>

#include <cstring>
#include <cwchar>

#include "standins/utf.h"
#include "win/last_error.h"
#include "win/security_identity.h"

namespace standins {
namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::vector<std::wstring> split_command_line(std::wstring_view text) {
  std::vector<std::wstring> out;
  std::size_t at = 0;
  const std::size_t end = text.size();

  // The program: quoted up to the next quote, or up to the first blank; backslashes literal.
  std::wstring program;
  if (at < end && text[at] == L'"') {
    ++at;
    while (at < end && text[at] != L'"') program += text[at++];
    if (at < end) ++at;  // the closing quote
  } else {
    while (at < end && !is_blank(text[at])) program += text[at++];
  }
  // The program is added even when empty, so the result has at least one entry; text that starts
  // with a blank gives an empty program.
  out.push_back(std::move(program));

  while (true) {
    while (at < end && is_blank(text[at])) ++at;
    if (at >= end) break;
    std::wstring argument;
    bool quoted = false;
    // A blank ends the argument only outside quotes. Quotes may open in mid-word, so a"b c"d
    // becomes the single argument ab cd.
    while (at < end && (quoted || !is_blank(text[at]))) {
      const wchar_t c = text[at];
      if (c == L'\\') {
        std::size_t slashes = 0;
        while (at < end && text[at] == L'\\') ++slashes, ++at;
        if (at < end && text[at] == L'"') {
          // Three backslashes and a quote give one backslash and a literal quote; four give two
          // backslashes, and the quote is left for the next round.
          argument.append(slashes / 2, L'\\');
          if (slashes % 2 == 1) {
            argument += L'"';
            ++at;
          }
          // An even count leaves the quote to switch quoted mode below.
        } else {
          argument.append(slashes, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        if (quoted && at + 1 < end && text[at + 1] == L'"') {
          argument += L'"';  // "" inside quotes: a literal quote, still quoted
          at += 2;
          continue;
        }
        quoted = !quoted;
        ++at;
        continue;
      }
      argument += c;
      ++at;
    }
    // Added even when empty, which is how a bare "" becomes an argument.
    out.push_back(std::move(argument));
  }
  return out;
}

}  // namespace standins

namespace win {

LPWSTR* CommandLineToArgvW(LPCWSTR command_line, int* count) {
  if (count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    std::vector<std::wstring> arguments;
    if (command_line == nullptr || *command_line == L'\0') {
      char self[4096];
      // readlink writes no terminator, so the length it returns bounds the text, and a failure
      // (-1) counts as length 0.
      const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
      arguments.push_back(
          standins::utf::to_wide(std::string_view(self, length > 0 ? static_cast<std::size_t>(length) : 0))
              .value_or(L""));
    } else {
      arguments = standins::split_command_line(command_line);
    }
    // One block: the pointer array, then the texts, so one LocalFree releases all.
    std::size_t characters = 0;
    // Each text counts its terminator: "t" and "a b" need 2 + 4 = 6 characters, next to 3 pointers
    // including the closing null.
    for (const auto& a : arguments) characters += a.size() + 1;
    const std::size_t pointers = (arguments.size() + 1) * sizeof(LPWSTR);
    auto* block = static_cast<unsigned char*>(LocalAlloc(0, pointers + characters * sizeof(wchar_t)));
    if (block == nullptr) return nullptr;
    auto* array = reinterpret_cast<LPWSTR*>(block);
    // The pointers come first because they need the stricter alignment; the texts after them are
    // then aligned too.
    auto* text = reinterpret_cast<wchar_t*>(block + pointers);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      array[i] = text;
      std::wmemcpy(text, arguments[i].c_str(), arguments[i].size() + 1);
      text += arguments[i].size() + 1;
    }
    array[arguments.size()] = nullptr;
    *count = static_cast<int>(arguments.size());
    return array;
  } catch (const std::exception&) {
    // Exceptions stop here and become a null result; count is not written in that case.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

}  // namespace win

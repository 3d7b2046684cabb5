/*
 * Reads the whole file as bytes, cuts them at the first NUL and only then decodes, so bytes behind
 * the NUL cannot make valid text fail as UTF-8.
 */
#include "plugin_installer/plugin_file_text.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "standins/utf.h"

std::wstring ReadPlugInFileText(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  // Without a NUL, find gives npos, the largest size, so min keeps the full length.
  bytes.resize(std::min(bytes.size(), bytes.find('\0')));
  if (auto text = standins::utf::to_wide(bytes)) return std::move(*text);
  std::wstring widened;
  widened.reserve(bytes.size());
  for (const unsigned char byte : bytes) widened.push_back(static_cast<wchar_t>(byte));
  return widened;
}

#pragma once
// The code converters that paths use for narrow text. The UTF-8 pair comes from the text layer;
// the code-page forms read and write the file-API code page, which is UTF-8 on this platform
// (code page 0 stands for it). Converters are made per call on the stack and not shared.

#include <cstdint>

#include "foundation/strings/code_converter.h"

namespace norv::filesystem {

using CodeConverterBase = utils::string::CodeConverterBase;
using CodeConverterImpl = utils::string::CodeConverterImpl;
using CodeConverterUtf = utils::string::CodeConverterUtf;

// The code page of the process's narrow file functions (0: the ANSI code page).
inline constexpr std::uint32_t kFileApiCodePage = 0;

// Reads text in a code page (0: the file-API code page) and writes UTF-8.
class CodeConverterAcpToUtf : public CodeConverterImpl {
 public:
  explicit CodeConverterAcpToUtf(std::size_t refs = 0, std::uint32_t code_page = 0)
      : CodeConverterImpl(refs, code_page == 0 ? kFileApiCodePage : code_page, 65001) {}
};

// Reads and writes text in one code page (0: the file-API code page).
class CodeConverterAcp : public CodeConverterImpl {
 public:
  explicit CodeConverterAcp(std::size_t refs = 0, std::uint32_t code_page = 0)
      : CodeConverterImpl(refs, code_page == 0 ? kFileApiCodePage : code_page,
                          code_page == 0 ? kFileApiCodePage : code_page) {}
};

}  // namespace norv::filesystem

#pragma once
// The whole text of a small plug-in description file (a CEP manifest, a Lightroom Info.lua), as
// the version checks read it: up to its first NUL character. UTF-8 text is decoded; bytes that
// are not valid UTF-8 are taken one character each, so the ASCII markers and numbers are still
// found. A file that cannot be opened or read gives empty text. Any thread.

#include <string>

std::wstring ReadPlugInFileText(const std::wstring& path);

#pragma once
// Version information of the stand-in platform. A file's version resource is a side-car file
// beside it, "<file>.versioninfo.json":
//   {"translations": ["040904e4"],
//    "strings": {"040904e4": {"FileDescription": "App", "ProductVersion": "1.2.3"}}}
// A translation is four hexadecimal digits of language and four of code page. A file without a
// side-car (or with one that is not of this shape, or larger than 1 MiB) has no resource.
// Any thread; the block belongs to its caller.

#include "win/types.h"

namespace win {

// The size of the file's version block; 0 with last error 1812 (ERROR_RESOURCE_DATA_NOT_FOUND)
// when the file has no resource. `handle` (may be null) is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR file, DWORD* handle);

// Fills `data` (`size` bytes, as GetFileVersionInfoSizeW said) with the version block. FALSE with
// last error 1812 without a resource, 122 when the block does not fit.
BOOL GetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD size, void* data);

// Finds a value in a block made by GetFileVersionInfoW; `buffer` points into the block.
//   "\VarFileInfo\Translation"            an array of {WORD language, WORD code page};
//                                         `length` in bytes (4 per translation)
//   "\StringFileInfo\<lang><cp>\<name>"   a NUL-terminated wide string; `length` in characters
//                                         with the NUL
// Names and hexadecimal digits compare without regard to ASCII case. FALSE when not present.
BOOL VerQueryValueW(const void* block, LPCWSTR sub_block, void** buffer, UINT* length);

}  // namespace win

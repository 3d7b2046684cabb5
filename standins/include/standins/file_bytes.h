#pragma once
// Whole small files for the stand-ins that read fixture data (links, side-cars, catalogues,
// images) or keys: opened with O_CLOEXEC, so no descriptor leaks into a child started meanwhile, and
// bounded, so an oversized file is refused instead of read. Any thread.

#include <cstddef>
#include <filesystem>
#include <string>

namespace standins {

// The whole file in `bytes`. False with errno set when it cannot be opened or read, or with
// errno EFBIG when it holds more than `limit` bytes.
bool read_file_bytes(const std::filesystem::path& file, std::size_t limit, std::string& bytes);

// The same for a file already open for reading at `fd` (the caller's, left open), from where its
// offset stands: for a file that was judged through its descriptor before it is read.
bool read_descriptor_bytes(int fd, std::size_t limit, std::string& bytes);

}  // namespace standins

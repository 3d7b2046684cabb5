#pragma once
// Decompresses a whole xz file into another file: the post-processing of an xz depot download.
//
// `progress`, when set, is called after each decoder step with the number of bytes produced so
// far. `output_limit` is the depot's declared size: output beyond it stops the run with
// xz_exception "LZMA Decompressor: Output exceeds the expected size!". Errors (io_exception,
// xz_exception) pass to the caller; a partly written output file is left for the caller to
// remove. Any thread; nothing is shared between calls.

#include <cstdint>
#include <functional>

#include "foundation/filesystem/path.h"
#include "transport/capsule/xz_decompression.h"

namespace norv::pipeline {

using progress_callback = std::function<void(std::uint64_t)>;

void decompress_file(const norv::filesystem::path& input, const norv::filesystem::path& output,
                     const progress_callback& progress,
                     std::uint64_t output_limit = xz_decompression::k_no_limit);

}  // namespace norv::pipeline

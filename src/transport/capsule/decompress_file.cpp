#include "transport/capsule/decompress_file.h"

#include "transport/capsule/file_streams.h"

namespace norv::pipeline {

void decompress_file(const norv::filesystem::path& input, const norv::filesystem::path& output,
                     const progress_callback& progress, std::uint64_t output_limit) {
  file_reader reader(input, buffered_stream::k_default_size);
  file_writer writer(output);
  xz_decompression decoder(output_limit);
  auto drain = [&] {
    while (decoder.step()) {
      if (progress) progress(decoder.total_out());
      writer.write(decoder.buffer());
    }
  };
  while (reader.read(buffered_stream::k_default_size)) {
    decoder.set_input(reader.buffer());
    drain();
  }
  // Stepping in the finish action ends at the stream end, or throws the truncation error.
  decoder.finish();
  drain();
  writer.close();
}

}  // namespace norv::pipeline

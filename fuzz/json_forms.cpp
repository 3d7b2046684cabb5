// The stored JSON forms of every schema record.
//
// The first two bytes pick the record type (every message, nested ones too, of every schema
// file); the rest is the text. Whatever the text, reading must be all or nothing: on failure the
// record stays empty. Text that the strict reading accepts, the lenient one accepts alike. A
// record that was read prints to a written form that reads back to the same record, in both
// layouts. Records compare by their deterministic wire form, so NaN compares as bytes and maps
// without order (the written form lists a map's entries in no fixed order).

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "protocol/json_forms.h"

namespace {

namespace pb = google::protobuf;
namespace json = norv::protocol::json;

std::vector<const pb::Descriptor*> record_types;

void AddWithNested(const pb::Descriptor* type) {
  if (type->options().map_entry()) return;  // map entries only exist inside their map
  record_types.push_back(type);
  for (int i = 0; i < type->nested_type_count(); ++i) AddWithNested(type->nested_type(i));
}

std::string WireForm(const pb::Message& record) {
  std::string bytes;
  pb::io::StringOutputStream stream(&bytes);
  pb::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  record.SerializeToCodedStream(&coded);
  coded.Trim();
  return bytes;
}

std::unique_ptr<pb::Message> NewRecord(const pb::Descriptor* type) {
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

void CheckRoundTrip(const pb::Message& record, json::Layout layout) {
  std::string written;
  try {
    written = json::ToJson(record, layout);
  } catch (const std::runtime_error&) {
    return;  // an Any of a type nobody registered: documented, nothing written
  }
  auto again = NewRecord(record.GetDescriptor());
  std::string error;
  FUZZ_CHECK(json::FromJson(written, *again, json::UnknownMembers::reject, &error));
  FUZZ_CHECK(WireForm(*again) == WireForm(record));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string_view list = NORV_PROTO_FILES;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string name(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    FUZZ_CHECK(file != nullptr);
    for (int i = 0; i < file->message_type_count(); ++i) AddWithNested(file->message_type(i));
  }
  FUZZ_CHECK(!record_types.empty());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t pick = (std::size_t{data[0]} << 8 | data[1]) % record_types.size();
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const pb::Descriptor* type = record_types[pick];

  auto lenient = NewRecord(type);
  auto strict = NewRecord(type);
  const bool read_lenient = json::FromJson(text, *lenient, json::UnknownMembers::skip);
  const bool read_strict = json::FromJson(text, *strict, json::UnknownMembers::reject);
  if (!read_lenient) FUZZ_CHECK(WireForm(*lenient).empty());
  if (!read_strict) FUZZ_CHECK(WireForm(*strict).empty());
  if (read_strict) {
    FUZZ_CHECK(read_lenient);
    FUZZ_CHECK(WireForm(*strict) == WireForm(*lenient));
  }
  if (!read_lenient) return 0;
  CheckRoundTrip(*lenient, json::Layout::compact);
  CheckRoundTrip(*lenient, json::Layout::indented);
  return 0;
}

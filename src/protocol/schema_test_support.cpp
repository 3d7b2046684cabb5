/*
 * Looks up schema files and record types in protobuf's generated pool and converts wire bytes to
 * and from spaced hexadecimal. DescriptorDump walks the names that SchemaFiles splits from the
 * build's list and throws if one is not registered. For wire checks the other helpers chain:
 * NewMessage makes a record by name, FromHex supplies bytes to parse, and SerializeDeterministic
 * with ToHex turns the record back into comparable text.
 */
#include "protocol/schema_test_support.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include <stdexcept>

#include "foundation/strings/hex.h"

namespace protocol_testing {

namespace pb = google::protobuf;

std::vector<std::string> SchemaFiles() {
  // The build passes the schema list as one comma-separated text.
  std::vector<std::string> files;
  std::string_view list = NORV_PROTO_FILES;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    files.emplace_back(list.substr(0, comma));
    // Without a comma, substr(0, npos) above has taken the whole rest, and the empty view ends the
    // loop. "a,b" gives a, then b.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return files;
}

std::string DescriptorDump() {
  std::string dump;
  for (const std::string& name : SchemaFiles()) {
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    if (file == nullptr) throw std::runtime_error("schema file not registered: " + name);
    pb::FileDescriptorProto proto;
    file->CopyTo(&proto);
    std::string text;
    pb::TextFormat::PrintToString(proto, &text);
    dump += "# " + name + "\n" + text;
  }
  return dump;
}

std::unique_ptr<pb::Message> NewMessage(std::string_view full_name) {
  const pb::Descriptor* descriptor =
      pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
  if (descriptor == nullptr) throw std::invalid_argument("unknown message type " + std::string(full_name));
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

std::string FromHex(std::string_view spaced_hex) {
  std::string digits;
  for (char c : spaced_hex) {
    if (c != ' ') digits.push_back(c);
  }
  return utils::string::HexToBytes(digits);
}

std::string ToHex(std::string_view bytes) {
  const std::string plain = utils::string::BytesToHex(std::string(bytes), true);
  std::string spaced;
  for (size_t i = 0; i < plain.size(); i += 2) {
    if (i != 0) spaced.push_back(' ');
    spaced.append(plain, i, 2);
  }
  return spaced;
}

std::string SerializeDeterministic(const pb::Message& message) {
  std::string bytes;
  {
    // Both streams must be gone before bytes is returned: the coded stream's destructor flushes
    // and hands back unused buffer, and until then the string can have the wrong length.
    pb::io::StringOutputStream stream(&bytes);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return bytes;
}

}  // namespace protocol_testing

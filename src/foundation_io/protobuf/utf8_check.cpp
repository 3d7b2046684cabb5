/*
 * Walks a message by reflection and recurses into sub-messages, stopping at the first string that
 * is not structurally valid UTF-8. Map fields need no branch of their own: reflection shows them
 * as repeated entry messages, whose key and value are ordinary fields for the recursion.
 */
#include "foundation_io/protobuf/utf8_check.h"

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/common.h>

namespace norv::util::protobuf {
namespace {

namespace pb = google::protobuf;
using Field = pb::FieldDescriptor;

bool valid(const std::string& text) {
  return pb::internal::IsStructurallyValidUTF8(text.data(), static_cast<int>(text.size()));
}

}  // namespace

bool holds_only_valid_utf8(const pb::Message& message) {
  const pb::Reflection& reflection = *message.GetReflection();
  std::vector<const Field*> fields;
  reflection.ListFields(message, &fields);  // only fields that hold something
  // Reflection may build a string here when the field is not stored as a std::string, so a
  // returned reference is good only until the next use.
  std::string scratch;
  for (const Field* field : fields) {
    // Strings and bytes share one C++ type; only the declared type tells them apart.
    const bool text = field->cpp_type() == Field::CPPTYPE_STRING && field->type() != Field::TYPE_BYTES;
    const bool sub_message = field->cpp_type() == Field::CPPTYPE_MESSAGE;  // map entries included
    if (!text && !sub_message) continue;
    if (!field->is_repeated()) {
      if (text && !valid(reflection.GetStringReference(message, field, &scratch))) return false;
      if (sub_message && !holds_only_valid_utf8(reflection.GetMessage(message, field))) return false;
      continue;
    }
    for (int index = 0, size = reflection.FieldSize(message, field); index < size; ++index) {
      if (text && !valid(reflection.GetRepeatedStringReference(message, field, index, &scratch)))
        return false;
      if (sub_message && !holds_only_valid_utf8(reflection.GetRepeatedMessage(message, field, index)))
        return false;
    }
  }
  return true;
}

}  // namespace norv::util::protobuf

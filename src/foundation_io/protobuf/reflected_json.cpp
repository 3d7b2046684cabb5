/*
 * Walks a message through its descriptor and reflection and builds the nlohmann value directly.
 * The walk recurses: sub-messages, list elements and map values come back to the same message
 * method, so the checks on syntax and package apply at each level. The first thing it does not
 * cover returns false up through the callers, and reflected_json then drops the partly built value
 * and answers nullopt. The result is therefore either the whole message or nothing.
 */
#include "foundation_io/protobuf/reflected_json.h"

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/common.h>

namespace norv::util::protobuf {
namespace {

namespace pb = google::protobuf;
using json = nlohmann::json;
using Field = pb::FieldDescriptor;

// Holds one setting and no state of the walk, so its methods can be const and recurse freely.
// After a false return the output may be half filled and must not be used.
class walker {
 public:
  explicit walker(bool always_print) : always_print_(always_print) {}

  // False when the message holds something the fast path leaves to the printer.
  bool message(const pb::Message& message, json& out) const {
    const pb::Descriptor& type = *message.GetDescriptor();
    // Checked for nested messages too, so one proto2 sub-message that is reached sends the whole
    // outer message to the printer.
    if (type.file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO3) return false;
    if (type.file()->package() == "google.protobuf") return false;  // well-known types print specially
    // Makes a message without printed fields come out as {} instead of null.
    out = json::object();
    const pb::Reflection& reflection = *message.GetReflection();
    for (int i = 0; i < type.field_count(); ++i) {
      const Field& field = *type.field(i);
      // A map field also counts as repeated, so this test must come before is_repeated; otherwise
      // the map would be written as a list of entries.
      if (field.is_map()) {
        const int size = reflection.FieldSize(message, &field);
        // An empty map is left out, or printed as {} when primitive fields are always printed. The
        // repeated branch below does the same with [].
        if (size == 0 && !always_print_) continue;
        // The reference stays valid during the loop because entries go into this object and
        // nothing is inserted into out meanwhile.
        json& map = out[field.json_name()] = json::object();
        for (int index = 0; index < size; ++index)
          if (!map_entry(reflection.GetRepeatedMessage(message, &field, index), map)) return false;
        continue;
      }
      if (field.is_repeated()) {
        const int size = reflection.FieldSize(message, &field);
        if (size == 0 && !always_print_) continue;
        json& list = out[field.json_name()] = json::array();
        for (int index = 0; index < size; ++index) {
          // Built on its own and appended when complete, so a refused element does not enter the
          // list.
          json element;
          if (!repeated_value(message, reflection, field, index, element)) return false;
          list.push_back(std::move(element));
        }
        continue;
      }
      // Fields with presence (sub-messages, oneof members, proto3 optional) print when set;
      // the others when set or when every primitive field is asked for.
      const bool has_presence = field.has_presence();
      // For a plain int32, HasField is false at 0, so it prints only with always_print_. A proto3
      // optional string set to "" has presence and prints in both modes; left unset, it is omitted
      // in both.
      if (!reflection.HasField(message, &field) && (has_presence || !always_print_)) continue;
      if (!singular_value(message, reflection, field, out[field.json_name()])) return false;
    }
    return true;
  }

 private:
  // Accepts well-formed UTF-8 only; other bytes are left to the printer, which has its own way of
  // handling them.
  static bool text(const std::string& value, json& out) {
    if (!pb::internal::IsStructurallyValidUTF8(value.data(), static_cast<int>(value.size()))) return false;
    out = value;
    return true;
  }

  // One entry of a map field: its key as a member name (numbers and booleans as their text, as
  // the printer writes them), its value as that member's value.
  bool map_entry(const pb::Message& entry, json& map) const {
    const pb::Reflection& reflection = *entry.GetReflection();
    const Field& key_field = *entry.GetDescriptor()->map_key();
    std::string key;
    // JSON member names are strings, so the key is turned into text: -5 becomes "-5" and a true
    // boolean becomes "true".
    switch (key_field.cpp_type()) {
      case Field::CPPTYPE_STRING: {
        // GetStringReference may return a reference into scratch, so scratch has to live until the
        // key is copied.
        std::string scratch;
        key = reflection.GetStringReference(entry, &key_field, &scratch);
        if (!pb::internal::IsStructurallyValidUTF8(key.data(), static_cast<int>(key.size()))) return false;
        break;
      }
      case Field::CPPTYPE_INT32:
        key = std::to_string(reflection.GetInt32(entry, &key_field));
        break;
      case Field::CPPTYPE_UINT32:
        key = std::to_string(reflection.GetUInt32(entry, &key_field));
        break;
      case Field::CPPTYPE_INT64:
        key = std::to_string(reflection.GetInt64(entry, &key_field));
        break;
      case Field::CPPTYPE_UINT64:
        key = std::to_string(reflection.GetUInt64(entry, &key_field));
        break;
      case Field::CPPTYPE_BOOL:
        key = reflection.GetBool(entry, &key_field) ? "true" : "false";
        break;
      default:
        return false;
    }
    // No presence test here: an entry whose value is the default still prints, for example
    // {"e":{}} for an empty message under key "e".
    return singular_value(entry, reflection, *entry.GetDescriptor()->map_value(), map[key]);
  }

  // Proto3 enumerations are open, so a stored number need not have a name; 42 without a matching
  // value comes out as the number 42.
  static void enumeration(const Field& field, int number, json& out) {
    const pb::EnumValueDescriptor* value = field.enum_type()->FindValueByNumber(number);
    if (value)
      out = value->name();
    else
      out = number;  // a number the enumeration does not name stays a number
  }

  // Writes one non-repeated field or map value; the caller has already decided that it prints. The
  // JSON mapping of proto3 keeps 32-bit integers as numbers but writes 64-bit ones as strings,
  // since a reader using doubles would lose digits: 18446744073709551615 becomes
  // "18446744073709551615".
  bool singular_value(const pb::Message& message, const pb::Reflection& reflection, const Field& field,
                      json& out) const {
    switch (field.cpp_type()) {
      case Field::CPPTYPE_INT32:
        out = reflection.GetInt32(message, &field);
        return true;
      case Field::CPPTYPE_UINT32:
        out = reflection.GetUInt32(message, &field);
        return true;
      case Field::CPPTYPE_INT64:
        out = std::to_string(reflection.GetInt64(message, &field));
        return true;
      case Field::CPPTYPE_UINT64:
        out = std::to_string(reflection.GetUInt64(message, &field));
        return true;
      case Field::CPPTYPE_BOOL:
        out = reflection.GetBool(message, &field);
        return true;
      case Field::CPPTYPE_ENUM:
        enumeration(field, reflection.GetEnumValue(message, &field), out);
        return true;
      case Field::CPPTYPE_STRING: {
        // Bytes and string fields share CPPTYPE_STRING, and only type() tells them apart. The JSON
        // form of bytes is base64, which is not produced here.
        if (field.type() == Field::TYPE_BYTES) return false;
        std::string scratch;
        return text(reflection.GetStringReference(message, &field, &scratch), out);
      }
      case Field::CPPTYPE_MESSAGE:
        // The parameter hides the method of the same name, hence this->. A refusal inside the
        // sub-message is passed on unchanged.
        return this->message(reflection.GetMessage(message, &field), out);
      default:
        return false;  // float and double
    }
  }

  // The counterpart of singular_value for one list element, since reflection has separate getters
  // for repeated fields. Both must map a type the same way, so a change to one belongs in the
  // other. The index must be below FieldSize.
  bool repeated_value(const pb::Message& message, const pb::Reflection& reflection, const Field& field,
                      int index, json& out) const {
    switch (field.cpp_type()) {
      case Field::CPPTYPE_INT32:
        out = reflection.GetRepeatedInt32(message, &field, index);
        return true;
      case Field::CPPTYPE_UINT32:
        out = reflection.GetRepeatedUInt32(message, &field, index);
        return true;
      case Field::CPPTYPE_INT64:
        out = std::to_string(reflection.GetRepeatedInt64(message, &field, index));
        return true;
      case Field::CPPTYPE_UINT64:
        out = std::to_string(reflection.GetRepeatedUInt64(message, &field, index));
        return true;
      case Field::CPPTYPE_BOOL:
        out = reflection.GetRepeatedBool(message, &field, index);
        return true;
      case Field::CPPTYPE_ENUM:
        enumeration(field, reflection.GetRepeatedEnumValue(message, &field, index), out);
        return true;
      case Field::CPPTYPE_STRING: {
        if (field.type() == Field::TYPE_BYTES) return false;
        std::string scratch;
        return text(reflection.GetRepeatedStringReference(message, &field, index, &scratch), out);
      }
      case Field::CPPTYPE_MESSAGE:
        return this->message(reflection.GetRepeatedMessage(message, &field, index), out);
      default:
        return false;
    }
  }

  const bool always_print_;
};

}  // namespace

std::optional<nlohmann::json> reflected_json(const google::protobuf::Message& message,
                                             bool always_print_primitive_fields) {
  json value;
  // A false return can leave members already written in value; they are discarded here.
  if (!walker(always_print_primitive_fields).message(message, value)) return std::nullopt;
  return value;
}

}  // namespace norv::util::protobuf

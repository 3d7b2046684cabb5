/*
 * Converts an envelope to and from protobuf wire format by hand. encode() appends the fields in
 * number order through the put_ helpers, building each nested message in a string of its own
 * first, since its length must precede it. decode() runs a reader over the bytes and a callback
 * stores each field by its number; a nested message gets a second reader over its own slice. One
 * malformed field fails the whole decode, while unknown fields are dropped and so don't come back
 * from encode().
 */
#include "standins/updater_envelope.h"

namespace standins::updater {
namespace {

enum wire_type : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 becomes AC
// 02. Zero still takes one byte.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Field 5 with kLengthDelimited gives 5 << 3 | 2 = 42, the single byte 2A.
void put_key(std::string& out, std::uint32_t field, wire_type type) { put_varint(out, field << 3 | type); }

void put_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
  if (bytes.empty()) return;  // proto3 leaves empty strings out
  put_key(out, field, kLengthDelimited);
  put_varint(out, bytes.size());
  out.append(bytes);
}

void put_int32(std::string& out, std::uint32_t field, std::int32_t value) {
  if (value == 0) return;
  put_key(out, field, kVarint);
  // A negative int32 travels sign-extended to 64 bits.
  put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

// Reads the fields of one message, handing each to `visit` (field, wire type, varint value or
// bytes); false for malformed input or when `visit` refuses a field.
class reader {
 public:
  explicit reader(std::string_view bytes) : rest_(bytes) {}

  // Consumes rest_ as it reads, so a reader is good for one pass. The bytes handed to `visit` are
  // a view into the input and must be copied to outlive it; a varint field comes with empty bytes,
  // a bytes field with number 0.
  template <typename Visit>
  bool each_field(Visit visit) {
    while (!rest_.empty()) {
      std::uint64_t key = 0;
      if (!varint(key)) return false;
      const auto field = static_cast<std::uint32_t>(key >> 3);
      const auto type = static_cast<std::uint32_t>(key & 7);
      if (field == 0) return false;
      std::uint64_t number = 0;
      std::string_view bytes;
      switch (type) {
        case kVarint:
          if (!varint(number)) return false;
          break;
        case kFixed64:
        case kFixed32: {
          const std::size_t size = type == kFixed64 ? 8 : 4;
          if (rest_.size() < size) return false;
          rest_.remove_prefix(size);
          continue;  // no field of the envelope has this type
        }
        case kLengthDelimited: {
          std::uint64_t size = 0;
          // The size is held against what is left before it is used, so a length of 5 with two
          // bytes behind it is refused.
          if (!varint(size) || size > rest_.size()) return false;
          bytes = rest_.substr(0, size);
          rest_.remove_prefix(size);
          break;
        }
        default:
          return false;
      }
      if (!visit(field, type, number, bytes)) return false;
    }
    return true;
  }

 private:
  bool varint(std::uint64_t& value) {
    value = 0;
    // Ten bytes at most, with shifts 0 to 63; a tenth byte that still asks for more is an error,
    // as is input that ends early.
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return false;
      const auto byte = static_cast<std::uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      value |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  std::string_view rest_;
};

}  // namespace

std::string encode(const envelope& message) {
  std::string out;
  put_bytes(out, 1, message.msg_id);
  put_int32(out, 2, message.verb);
  put_bytes(out, 3, message.path);
  put_bytes(out, 4, message.origin);
  // Key and length are written even when nothing is inside, because presence itself is kept: an
  // empty result travels as 2A 00 and decodes as present.
  if (message.result) {
    std::string result;
    put_int32(result, 1, message.result->code);
    put_bytes(result, 2, message.result->what);
    put_key(out, 5, kLengthDelimited);
    put_varint(out, result.size());
    out.append(result);
  }
  if (message.payload) {
    std::string any;
    put_bytes(any, 1, message.payload->type_url);
    put_bytes(any, 2, message.payload->value);
    put_key(out, 6, kLengthDelimited);
    put_varint(out, any.size());
    out.append(any);
  }
  return out;
}

std::optional<envelope> decode(std::string_view bytes) {
  envelope message;
  const bool ok = reader(bytes).each_field([&](std::uint32_t field, std::uint32_t type, std::uint64_t number,
                                               std::string_view data) {
    const bool is_bytes = type == kLengthDelimited;
    switch (field) {
      case 1:
        message.msg_id.assign(data);
        return is_bytes;
      case 2:
        // Keeping the low 32 bits undoes the sign extension: FFFFFFFFFFFFFFF7 becomes -9.
        message.verb = static_cast<std::int32_t>(number);
        return !is_bytes;
      case 3:
        message.path.assign(data);
        return is_bytes;
      case 4:
        message.origin.assign(data);
        return is_bytes;
      case 5: {
        auto& result = message.result.emplace();
        return is_bytes && reader(data).each_field([&](std::uint32_t f, std::uint32_t t, std::uint64_t n,
                                                       std::string_view d) {
          if (f == 1) result.code = static_cast<std::int32_t>(n);
          if (f == 2) result.what.assign(d);
          // Fields above 2 are skipped whatever their type; 0 doesn't get here, as each_field
          // refuses it.
          return (f == 1 && t == kVarint) || (f == 2 && t == kLengthDelimited) || f > 2;
        });
      }
      case 6: {
        auto& any = message.payload.emplace();
        return is_bytes && reader(data).each_field([&](std::uint32_t f, std::uint32_t t, std::uint64_t,
                                                       std::string_view d) {
          if (f == 1) any.type_url.assign(d);
          if (f == 2) any.value.assign(d);
          return f > 2 || t == kLengthDelimited;
        });
      }
      default:
        return true;
    }
  });
  if (!ok) return std::nullopt;
  return message;
}

// A name's index is its verb's value, so the table must follow the enum up to OPTIONS; a number
// outside it, such as -1, comes back as digits.
std::string verb_name(std::int32_t verb) {
  static constexpr const char* kNames[] = {"INVALID", "GET",    "SET",         "BROADCAST",
                                           "REMOVE",  "SUBSCRIBE", "UNSUBSCRIBE", "OPTIONS"};
  if (verb >= 0 && verb <= OPTIONS) return kNames[verb];
  return std::to_string(verb);
}

}  // namespace standins::updater

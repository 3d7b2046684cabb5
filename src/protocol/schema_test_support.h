#pragma once
// Test support for the schema tests: the list of schema files the build compiled, a canonical text
// dump of their descriptors, records created by full type name, and spaced hexadecimal text.
// Everything works on the generated pool, which is filled at start-up; callable from any thread.

#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace protocol_testing {

// The schema files the build compiled, as their descriptors name them.
std::vector<std::string> SchemaFiles();

// One block per schema file, in the order of SchemaFiles(): a "# <file name>" line followed by the
// file's FileDescriptorProto in protobuf text format.
std::string DescriptorDump();

// A new, empty record of the generated class registered under `full_name`; throws
// std::invalid_argument when no such type is registered.
std::unique_ptr<google::protobuf::Message> NewMessage(std::string_view full_name);

// Bytes from hexadecimal text whose byte pairs may be separated by spaces ("0A 01 61").
std::string FromHex(std::string_view spaced_hex);
// Upper-case hexadecimal text, one space between bytes.
std::string ToHex(std::string_view bytes);

// The record's wire form with deterministic map order (ascending keys).
std::string SerializeDeterministic(const google::protobuf::Message& message);

}  // namespace protocol_testing

// Guards the schema files against transcription slips: the descriptors that the generated pool
// holds are dumped as text and compared with a reviewed golden file. Set NORV_UPDATE_GOLDEN=1 to
// rewrite the golden file after a deliberate schema change, then review its diff.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "protocol/schema_test_support.h"

namespace {

namespace pb = google::protobuf;

const char kGoldenPath[] = NORV_PROTOCOL_TESTDATA "/descriptors.txt";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(SchemaDescriptors, MatchTheReviewedGoldenDump) {
  const std::string dump = protocol_testing::DescriptorDump();
  if (const char* update = std::getenv("NORV_UPDATE_GOLDEN"); update != nullptr && *update == '1') {
    std::ofstream(kGoldenPath, std::ios::binary | std::ios::trunc) << dump;
  }
  const std::string golden = ReadFile(kGoldenPath);
  ASSERT_FALSE(golden.empty()) << "missing golden file " << kGoldenPath;
  EXPECT_EQ(dump, golden) << "schema descriptors differ from " << kGoldenPath;
}

// Every type of every schema file must be reachable by its full name, with a generated class
// behind it, also the files that no code of the program references.
void ExpectGeneratedClasses(const pb::Descriptor* type) {
  SCOPED_TRACE(type->full_name());
  EXPECT_EQ(pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type->full_name()), type);
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(type);
  ASSERT_NE(prototype, nullptr);
  EXPECT_EQ(prototype->GetDescriptor(), type);
  for (int i = 0; i < type->nested_type_count(); ++i) ExpectGeneratedClasses(type->nested_type(i));
}

TEST(SchemaDescriptors, EveryTypeIsRegisteredUnderItsFullName) {
  for (const std::string& name : protocol_testing::SchemaFiles()) {
    SCOPED_TRACE(name);
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr);
    ASSERT_GT(file->message_type_count(), 0);
    for (int i = 0; i < file->message_type_count(); ++i) ExpectGeneratedClasses(file->message_type(i));
    for (int i = 0; i < file->enum_type_count(); ++i) {
      EXPECT_EQ(pb::DescriptorPool::generated_pool()->FindEnumTypeByName(file->enum_type(i)->full_name()),
                file->enum_type(i));
    }
  }
}

}  // namespace

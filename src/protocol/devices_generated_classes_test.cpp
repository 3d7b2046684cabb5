// What the generated classes of the device model file offer: the file's registered shape (types,
// maps, the oneof, explicit-presence fields), class names, arena ownership, copies, merges and
// swaps. The classes come from protoc; these tests pin the properties that callers rely on.

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "norv/protocol/devices.pb.h"

namespace {

namespace pb = google::protobuf;
namespace devices = norv::protocol::devices;

// Nested names join the path with underscores and are also reachable inside the enclosing class.
static_assert(std::is_same_v<devices::Webcam_CropSettings::Kadrell, devices::Webcam_CropSettings_Kadrell>);
static_assert(std::is_same_v<devices::HostInfo::Platform::Settings, devices::HostInfo_Platform_Settings>);
static_assert(
    std::is_same_v<devices::Webcam::ApplyAssigmentSlotPolicy, devices::Webcam_ApplyAssigmentSlotPolicy>);
static_assert(std::is_base_of_v<pb::Message, devices::Capabilities_thumbwheel_adapter>);
static_assert(std::is_base_of_v<pb::Message, devices::_Resources_ResourceInfo>);
// Protoc synthesizes an entry message for each map field and ends its class name in _DoNotUse. It
// is still a Message, so a walk over nested types meets it like a declared one.
static_assert(std::is_base_of_v<pb::Message, devices::Device_Info_ConfigurationsEntry_DoNotUse>);
static_assert(std::is_base_of_v<pb::Message, devices::Lighting_Support_TypeMapEntry_DoNotUse>);
static_assert(
    std::is_base_of_v<pb::Message, devices::Webcam_Capabilities_SlotAssignmentPolicyEntry_DoNotUse>);

// Running totals that Count adds to and never resets, so one instance gathers the whole file. The
// messages total includes map entries: 196 messages with 3 entries means 193 declared ones.
struct FileShape {
  int messages = 0;
  int enums = 0;
  int map_entries = 0;
  int optional_fields = 0;
  int real_oneofs = 0;
};

// Adds a message and everything nested in it to the totals. The recursion follows nesting and not
// field types, so each message is counted once and a type that refers to itself cannot loop. Enums
// declared at file level are out of its reach, and the caller has to add them.
void Count(const pb::Descriptor* type, FileShape& shape) {
  ++shape.messages;
  if (type->options().map_entry()) ++shape.map_entries;
  shape.enums += type->enum_type_count();
  for (int i = 0; i < type->field_count(); ++i) {
    // Asks for the keyword rather than for presence, because singular message fields and oneof
    // members also track presence and would inflate the total.
    if (type->field(i)->has_optional_keyword()) ++shape.optional_fields;
  }
  // Each proto3 optional field sits in a synthetic oneof of its own. The plain oneof count would
  // therefore give 26 here, 25 synthetic and 1 declared.
  shape.real_oneofs += type->real_oneof_decl_count();
  for (int i = 0; i < type->nested_type_count(); ++i) Count(type->nested_type(i), shape);
}

// The generated pool knows a file by the path given to protoc, and the lookup returns null when no
// linked file has that path. The pool owns the descriptor, so callers must not delete it.
const pb::FileDescriptor* DevicesFile() {
  return pb::DescriptorPool::generated_pool()->FindFileByName("norv/protocol/devices.proto");
}

TEST(DevicesFile, HasTheRegisteredShape) {
  const pb::FileDescriptor* file = DevicesFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "norv.protocol.devices");
  // Counts top-level messages only. The remaining 115 of the 196 counted below are nested, 3 of
  // them map entries.
  EXPECT_EQ(file->message_type_count(), 81);
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "AssignmentMode");

  FileShape shape;
  // Seeds the total with the file-level enum, which leaves 49 of the expected 50 to be found
  // inside messages.
  shape.enums = file->enum_type_count();
  for (int i = 0; i < file->message_type_count(); ++i) Count(file->message_type(i), shape);
  EXPECT_EQ(shape.messages, 196);
  EXPECT_EQ(shape.enums, 50);
  EXPECT_EQ(shape.map_entries, 3);
  EXPECT_EQ(shape.optional_fields, 25);
  EXPECT_EQ(shape.real_oneofs, 1);

  // Listed in the order of the import statements, since the comparison below goes index by index.
  // Moving an import fails the test just as adding one does.
  const std::vector<std::string> imports = {"google/protobuf/wrappers.proto",
                                            "google/protobuf/timestamp.proto",
                                            "norv/protocol/audio.proto",
                                            "norv/protocol/firmware_lighting.proto",
                                            "norv/protocol/force_sensing.proto",
                                            "norv/protocol/haptics.proto",
                                            "norv/protocol/lighting_support.proto",
                                            "norv/protocol/microphone.proto",
                                            "norv/protocol/mouse.proto",
                                            "norv/protocol/keyboard.proto",
                                            "norv/protocol/util.proto",
                                            "norv/protocol/backlight.proto",
                                            "norv/protocol/disable_keys.proto",
                                            "norv/protocol/illumination_light.proto",
                                            "norv/protocol/touchpad.proto",
                                            "norv/protocol/dfu.proto",
                                            "norv/protocol/presenter.proto",
                                            "norv/protocol/presentation_timers.proto",
                                            "norv/protocol/crown.proto",
                                            "norv/protocol/unified_profiles.proto"};
  // Has to stop the test on a mismatch, because the loop indexes imports by the file's own
  // dependency count.
  ASSERT_EQ(file->dependency_count(), static_cast<int>(imports.size()));
  for (int i = 0; i < file->dependency_count(); ++i) EXPECT_EQ(file->dependency(i)->name(), imports[i]);

  const pb::FieldDescriptor* deprecated =
      devices::Device_Info::descriptor()->FindFieldByName("battery_discharge_level");
  ASSERT_NE(deprecated, nullptr);
  EXPECT_TRUE(deprecated->options().deprecated());
}

TEST(DevicesFile, TheOneOneofHoldsSevenMembersAroundAnOrdinaryField) {
  const pb::Descriptor* capability = devices::Webcam_Capability::descriptor();
  ASSERT_EQ(capability->real_oneof_decl_count(), 1);
  // Descriptors place declared oneofs before synthetic ones, so index 0 is the declared one even
  // if the message gains optional fields.
  const pb::OneofDescriptor* values = capability->oneof_decl(0);
  EXPECT_EQ(values->name(), "values");
  std::vector<int> members;
  for (int i = 0; i < values->field_count(); ++i) members.push_back(values->field(i)->number());
  EXPECT_EQ(members, (std::vector<int>{3, 4, 5, 6, 7, 8, 10}));
  EXPECT_EQ(capability->FindFieldByNumber(9)->containing_oneof(), nullptr);
  // Fields are indexed in declaration order, not by number, so field 9 is declared last, after
  // member 10.
  EXPECT_EQ(capability->field(capability->field_count() - 1)->number(), 9);
}

TEST(DevicesClasses, SubRecordsAreCreatedOnTheOwnersArena) {
  pb::Arena arena;
  // The arena owns this message and frees it with everything allocated on it, so nothing here is
  // deleted by hand.
  auto* info = pb::Arena::CreateMessage<devices::Device_Info>(&arena);
  EXPECT_EQ(info->GetArena(), &arena);
  EXPECT_EQ(info->mutable_capabilities()->mutable_webcam()->GetArena(), &arena);
  EXPECT_EQ(info->add_active_interfaces()->GetArena(), &arena);
  (*info->mutable_configurations())["k"].set_type("t");
  EXPECT_EQ(info->configurations().at("k").GetArena(), &arena);

  // A copy is a heap record with the same content.
  devices::Device_Info copy(*info);
  EXPECT_EQ(copy.GetArena(), nullptr);
  // Comparing bytes works because the map holds a single entry. With several entries the
  // serialized order is not guaranteed, and equal messages could differ.
  EXPECT_EQ(copy.SerializeAsString(), info->SerializeAsString());
  EXPECT_TRUE(copy.has_capabilities());
}

TEST(DevicesClasses, ExplicitPresenceIsWrittenAndMergedAtZero) {
  devices::Webcam_ValueSet source;
  // Setting an explicit-presence field marks it present even at zero, so the merge carries it and
  // win goes from 3 to 0. The source's unset ui_value has no such mark, and the target keeps its
  // 5.
  source.set_win(0);
  devices::Webcam_ValueSet target;
  target.set_ui_value(5);
  target.set_win(3);
  target.MergeFrom(source);
  EXPECT_EQ(target.ui_value(), 5);
  ASSERT_TRUE(target.has_win());
  EXPECT_EQ(target.win(), 0);
  EXPECT_FALSE(target.has_mac());

  // An optional message field becomes present through its mutable accessor.
  devices::TriggerEvent event;
  event.mutable_adjustable_card_settings();
  EXPECT_TRUE(event.has_adjustable_card_settings());
  // The tag byte 0x32 is field 6 with wire type 2 (6 * 8 + 2 = 50), followed by a length of zero.
  // The explicit size 2 is needed because a plain C string would end at the zero byte.
  EXPECT_EQ(event.SerializeAsString(), std::string("\x32\x00", 2));
  event.Clear();
  EXPECT_FALSE(event.has_adjustable_card_settings());
  EXPECT_FALSE(event.has_assignment_mode());
}

TEST(DevicesClasses, MergeSwitchesTheOneofAndReplacesMapValues) {
  devices::Webcam_Capability source;
  source.mutable_value_map()->add_custom_values()->set_ui_value(7);
  devices::Webcam_Capability target;
  // Gives the target a different oneof member from the source's, so the merge has to drop range
  // before it can take value_map.
  target.mutable_range()->set_maximum(10);
  target.set_read_fw_values(true);
  target.MergeFrom(source);
  EXPECT_EQ(target.values_case(), devices::Webcam_Capability::kValueMap);
  EXPECT_EQ(target.value_map().custom_values(0).ui_value(), 7);
  // This field lies outside the oneof and is false in the source, so neither the switch of member
  // nor the merge resets it.
  EXPECT_TRUE(target.read_fw_values());
  target.clear_values();
  EXPECT_EQ(target.values_case(), devices::Webcam_Capability::VALUES_NOT_SET);

  devices::Webcam_Capabilities policies_source;
  (*policies_source.mutable_slot_assignment_policy())["a"].add_apply_assignment_policy();
  devices::Webcam_Capabilities policies_target;
  auto& kept = (*policies_target.mutable_slot_assignment_policy())["a"];
  kept.add_apply_assignment_policy();
  kept.add_apply_assignment_policy();
  (*policies_target.mutable_slot_assignment_policy())["b"];
  policies_target.MergeFrom(policies_source);
  // A map value is replaced as a whole, even when it is a message with repeated fields. The
  // target's 2 policies under "a" give way to the source's 1; merging the values would have made
  // 3.
  EXPECT_EQ(policies_target.slot_assignment_policy().at("a").apply_assignment_policy_size(), 1);
  // Key "b" exists only in the target and survives, because a merge adds or replaces keys and
  // removes none.
  EXPECT_EQ(policies_target.slot_assignment_policy().size(), 2u);

  devices::Lighting_Support lighting_source;
  (*lighting_source.mutable_type_map())["a"] = "new";
  devices::Lighting_Support lighting_target;
  (*lighting_target.mutable_type_map())["a"] = "old";
  (*lighting_target.mutable_type_map())["b"] = "kept";
  lighting_target.MergeFrom(lighting_source);
  EXPECT_EQ(lighting_target.type_map().at("a"), "new");
  EXPECT_EQ(lighting_target.type_map().at("b"), "kept");
}

// The protobuf 3.21 runtime decides on a double's bits: positive zero is neither written nor
// merged, while negative zero and NaN are both.
TEST(DevicesClasses, DoublesAreWrittenAndMergedUnlessPositiveZero) {
  devices::AdjustableCardSettings target;
  target.set_value_changed_delta(2.5);
  devices::AdjustableCardSettings zero;
  target.MergeFrom(zero);
  EXPECT_EQ(target.value_changed_delta(), 2.5);
  EXPECT_TRUE(zero.SerializeAsString().empty());

  devices::AdjustableCardSettings nan;
  nan.set_value_changed_delta(std::numeric_limits<double>::quiet_NaN());
  target.MergeFrom(nan);
  EXPECT_TRUE(std::isnan(target.value_changed_delta()));

  devices::AdjustableCardSettings negative_zero;
  negative_zero.set_value_changed_delta(-0.0);
  // One tag byte plus the eight bytes of a double. A value treated as default would give 0.
  EXPECT_EQ(negative_zero.ByteSizeLong(), 9u);
  target.MergeFrom(negative_zero);
  // Checks the sign bit because -0.0 == 0.0 holds, so an equality check could not tell the two
  // zeros apart.
  EXPECT_TRUE(std::signbit(target.value_changed_delta()));
}

TEST(DevicesClasses, CopyOntoItselfAndSwapAcrossArenasKeepTheContent) {
  devices::HostInfo host;
  host.set_index(2);
  host.mutable_platform()->mutable_auto_platform()->set_value(0);
  const std::string bytes = host.SerializeAsString();
  // CopyFrom clears its target before merging, which would wipe the source when both are the same
  // object. The generated method returns early in that case.
  host.CopyFrom(host);
  EXPECT_EQ(host.SerializeAsString(), bytes);

  pb::Arena arena;
  auto* other = pb::Arena::CreateMessage<devices::HostInfo>(&arena);
  other->set_name("n");
  // One message is on the heap and the other on an arena, so their internals cannot simply trade
  // places. The runtime copies the content across, and each object stays with its original owner.
  host.Swap(other);
  EXPECT_EQ(host.name(), "n");
  EXPECT_EQ(other->SerializeAsString(), bytes);
  EXPECT_TRUE(other->platform().has_auto_platform());
}

}  // namespace

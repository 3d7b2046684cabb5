// Reading the supported-device list from JSON text the way the device-support updater reads it:
// unknown members and unknown enum names are skipped, enum names must match exactly.

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "norv/protocol/devices_support.pb.h"

namespace {

namespace pb = google::protobuf;
namespace devices = norv::protocol::devices;
using norv::protocol::devices_support::Devices;

// Fills devices from the text and returns whether the whole parse succeeded. The status detail is
// dropped, so callers learn that a text failed but not why.
bool ReadDevices(const std::string& json, Devices* devices) {
  pb::util::JsonParseOptions options;
  // Covers unknown enum names as well as unknown members: such a name leaves the field at its
  // default instead of failing the parse.
  options.ignore_unknown_fields = true;
  options.case_insensitive_enum_parsing = false;
  return pb::util::JsonStringToMessage(json, devices, options).ok();
}

TEST(DeviceSupportJson, ReadsADeviceListDownToItsDerivativesAndCapabilities) {
  // Mixes the spellings the parser accepts: proto names next to lowerCamelCase ones (model_id,
  // displayName), and numbers both bare and quoted.
  const std::string json = R"({
    "devices": [{
      "model_id": "6b023",
      "displayName": "Mouse A",
      "type": "MOUSE",
      "depot": "mouse_a",
      "thumbnail": "pipeline://mouse_a/thumb.png",
      "supported_apps": ["", "x"],
      "disableFwUpdate": true,
      "new_member": {"nested": [1, 2, {"deeper": null}]},
      "driver": {"windowsIds": ["w"], "status": "LOADED"},
      "capabilities": {
        "platformDisabled": {"windows": true, "osx": false, "linux": true},
        "special_receiver_type": "Q3W_Q3Ws",
        "webcam": {"camera": {"exposure": {"value_map": {"customValues": [
          {"uiValue": -3, "mac": 0}, {"ui_value": "4", "global": 9}]}}}}
      },
      "modes": [{"interfaces": [{
        "type": "PEMRICK", "id": "i1", "extendedModel": "7", "isOptional": true,
        "derivatives": [{"extended_model": 8, "model_id": "d", "combo_devices": [{"modelId": "c"}]}]
      }]}]
    }, {}]
  })";
  Devices list;
  ASSERT_TRUE(ReadDevices(json, &list));
  ASSERT_EQ(list.devices_size(), 2);
  const auto& mouse = list.devices(0);
  EXPECT_EQ(mouse.model_id(), "6b023");
  EXPECT_EQ(mouse.display_name(), "Mouse A");
  EXPECT_EQ(mouse.type(), devices::Device::MOUSE);
  EXPECT_EQ(mouse.thumbnail(), "pipeline://mouse_a/thumb.png");
  // An empty string in a repeated field is still an element, so "x" sits at index 1.
  ASSERT_EQ(mouse.supported_apps_size(), 2);
  EXPECT_EQ(mouse.supported_apps(1), "x");
  EXPECT_TRUE(mouse.disable_fw_update());
  EXPECT_EQ(mouse.driver().status(), devices::Driver::LOADED);
  EXPECT_EQ(mouse.driver().windows_ids(0), "w");

  const devices::Capabilities& capabilities = mouse.capabilities();
  EXPECT_TRUE(capabilities.platform_disabled().windows());
  EXPECT_FALSE(capabilities.platform_disabled().osx());
  EXPECT_EQ(capabilities.special_receiver_type(), devices::Capabilities::Q3W_Q3Ws);
  const auto& values = capabilities.webcam().camera().exposure().value_map();
  ASSERT_EQ(values.custom_values_size(), 2);
  EXPECT_EQ(values.custom_values(0).ui_value(), -3);
  // The JSON gives mac as 0, and naming the member is enough to make it present. The absent win
  // stays unset.
  EXPECT_TRUE(values.custom_values(0).has_mac());
  EXPECT_FALSE(values.custom_values(0).has_win());
  EXPECT_EQ(values.custom_values(1).ui_value(), 4);
  EXPECT_EQ(values.custom_values(1).global(), 9);

  const auto& interface = mouse.modes(0).interfaces(0);
  EXPECT_EQ(interface.type(), devices::Device::Interface::PEMRICK);
  EXPECT_EQ(interface.extended_model(), 7u);
  EXPECT_TRUE(interface.is_optional());
  EXPECT_EQ(interface.derivatives(0).extended_model(), 8u);
  EXPECT_EQ(interface.derivatives(0).combo_devices(0).model_id(), "c");

  // The empty object still adds a list element, one with no field set and so no bytes.
  EXPECT_EQ(list.devices(1).ByteSizeLong(), 0u);
}

TEST(DeviceSupportJson, EnumsMatchByExactNameOrByNumber) {
  struct Case {
    const char* json;
    // Held as int because 77 has no enumerator, yet the open proto3 enum keeps the number as it
    // came.
    int type;
  };
  const Case cases[] = {
      {R"({"devices": [{"type": "MOUSE"}]})", devices::Device::MOUSE},
      {R"({"devices": [{"type": 2}]})", devices::Device::MOUSE},
      {R"({"devices": [{"type": 77}]})", 77},
      {R"({"devices": [{"type": "mouse"}]})", devices::Device::INVALID_TYPE},
      {R"({"devices": [{"type": "NO_SUCH_TYPE"}]})", devices::Device::INVALID_TYPE},
      {R"({"devices": [{"type": null}]})", devices::Device::INVALID_TYPE},
  };
  for (const Case& c : cases) {
    // The checks below are shared by all cases, so the trace names the JSON text that failed.
    SCOPED_TRACE(c.json);
    Devices list;
    ASSERT_TRUE(ReadDevices(c.json, &list));
    // The device is added even when its only member was skipped or null, and its type then reads
    // as the default INVALID_TYPE.
    ASSERT_EQ(list.devices_size(), 1);
    EXPECT_EQ(list.devices(0).type(), c.type);
  }
}

TEST(DeviceSupportJson, AnEmptyObjectIsAnEmptyList) {
  Devices list;
  ASSERT_TRUE(ReadDevices("{}", &list));
  EXPECT_EQ(list.devices_size(), 0);
}

// Ignoring unknown members does not excuse a known one with an unusable value. The cases are a
// top-level array, a negative number for an unsigned field, a number for a string field, truncated
// text, and text that is not JSON.
TEST(DeviceSupportJson, MalformedTextFailsAsAWhole) {
  for (const char* json : {
           R"([{"devices": []}])",
           R"({"devices": [{"modes": [{"interfaces": [{"extendedModel": -1}]}]}]})",
           R"({"devices": [{"model_id": 5}]})",
           R"({"devices": [)",
           "not json",
       }) {
    Devices list;
    EXPECT_FALSE(ReadDevices(json, &list)) << json;
  }
}

}  // namespace

// Wire forms of the schema records, checked against known byte sequences: records written from a
// text description, byte sequences read and written back, and bytes that must not parse.

#include <google/protobuf/any.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "norv/common_protocol/message.pb.h"
#include "norv/protocol/integrations.pb.h"
#include "protocol/schema_test_support.h"

namespace {

namespace pb = google::protobuf;
using protocol_testing::FromHex;
using protocol_testing::NewMessage;
using protocol_testing::SerializeDeterministic;
using protocol_testing::ToHex;

// One record as text and as bytes, checked in both directions. A tag is the field number times 8
// plus the wire type: 0 for a varint, 1 for eight bytes, 2 for a length and that many bytes, 5 for
// four bytes. So verb: GET path: "/routes" is 10 (2 times 8 plus 0) and 01, then 1A (3 times 8
// plus 2), the length 07 and seven characters.
struct WrittenCase {
  const char* type;  // full name, relative to "norv.protocol."
  // Presence decides what is written. A plain field at its default leaves no bytes, so result:
  // false of applications.EventResult has an empty wire form. A oneof member or a sub-record is
  // written once it is set: int_value: 0 of settings.KeyValue gives 30 00, and payload {} gives 32
  // 00. List elements are kept even when empty.
  const char* text;  // the record in protobuf text format
  // Varints carry 7 bits per byte, lowest first, with 0x80 meaning that more follow: 300 is AC 02,
  // or 44 plus 2 times 128. Tags obey this too, so D8 01 is 88 plus 128, or 216, which is field 27
  // as a varint. A negative enum or int value is widened to 64 bits and takes ten bytes. Floats
  // have their lowest byte first: 1.5 is 00 00 C0 3F.
  const char* hex;   // its wire form
};

// clang-format off
const WrittenCase kWritten[] = {
    // Envelope, results and registration tokens.
    {"Message", R"(verb: GET path: "/routes")", "10 01 1A 07 2F 72 6F 75 74 65 73"},
    {"Message", "result {}", "2A 00"},
    {"Message", "payload {}", "32 00"},
    {"Message", "verb: 9", "10 09"},
    {"Result", "code: NO_SUCH_PATH", "08 FD FF FF FF FF FF FF FF FF 01"},
    {"Result", "code: SUCCESS", "08 01"},
    {"Result", "code: LUS_ERROR", "08 F1 FF FF FF FF FF FF FF FF 01"},
    {"RegistrationTokens", "tokens: 1 tokens: 300", "0A 03 01 AC 02"},
    {"Routes", R"(route { verb: SET path: "/p" } route {})", "0A 06 08 02 12 02 2F 70 0A 00"},
    // Shared values.
    {"util.Color", "rgba {}", "0A 00"},
    {"util.Color", R"(hsv {} tag: "t")", "12 00 22 01 74"},
    {"util.Color", R"(hex: "")", "1A 00"},
    {"util.Number", "value: 1.5", "0D 00 00 C0 3F"},
    {"util.Number", "value: nan", "0D 00 00 C0 7F"},
    {"util.Int", "value: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
    {"util.RangeUInt", "value: 4294967295", "18 FF FF FF FF 0F"},
    {"util.Time", "date_time: 18446744073709551615", "30 FF FF FF FF FF FF FF FF FF 01"},
    {"util.StringList", R"(values: "" values: "a")", "0A 00 0A 01 61"},
    {"util.Easing", "", ""},
    // Applications.
    {"applications.Application", "is_uwp_application: true", "D8 01 01"},
    {"applications.Application", "additional_application_data {}", "D2 01 00"},
    {"applications.Application", R"(commands {} require_restart_paths: "" application_paths_list: "")",
     "8A 01 00 92 01 00 C2 01 00"},
    {"applications.AdditionalApplicationData", R"(application_id: "")", "0A 00"},
    {"applications.AdditionalApplicationData", "wechat_data {}", "12 00"},
    {"applications.Event", "type: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
    {"applications.EventResult", "result: false", ""},
    // Settings and crash reporting.
    {"settings.KeyValue", "bool_value: false", "20 00"},
    {"settings.KeyValue", "int_value: 0", "30 00"},
    {"settings.KeyValue", R"(string_value: "")", "3A 00"},
    {"settings.KeyValue", "double_value: 0", "29 00 00 00 00 00 00 00 00"},
    {"settings.KeyValue", "int_value: -1", "30 FF FF FF FF FF FF FF FF FF 01"},
    {"settings.KeyValue", "double_value: 1.5", "29 00 00 00 00 00 00 F8 3F"},
    {"settings.Event", "action: ADDED new_setting {}", "08 02 1A 00"},
    {"settings.Error", "code: UNKNOWN", ""},
    {"settings.Error", "code: PERMISSIONS", "08 01"},
    {"settings.Error", "code: LOW_DISK_SPACE", "08 02"},
    {"crash_reporting.Status", "enabled: true user_prompted: true", "08 01 10 01"},
    {"crash_reporting.ManualEvent", R"(attachments: "" attachments: "a")", "1A 00 1A 01 61"},
    // Permissions and application configuration.
    {"app_permissions.Permissions", "", ""},
    {"app_permissions.Permissions", "flow { value: false }", "12 00"},
    {"app_permissions.Permissions", "flow { value: true }", "12 02 08 01"},
    {"app_permissions.Permissions", "trisella {}", "5A 00"},
    {"application.Configuration", "mic_mute_overlay_enabled {}", "82 01 00"},
    {"application.Configuration", R"(copied_settings_device_unit_ids: "A")", "F2 01 01 41"},
    {"application.Configuration", R"(migration_shown {} seen_coach_marks: "x" key_value {} show_mode_notification_enabled {})",
     "22 00 2A 01 78 52 00 FA 01 00"},
    {"application.PermissionsBackup", "backlight {}", "12 00"},
    // Plug-in installer status and integration keys.
    {"integrations.PluginInstallerStatus",
     R"(installer_status: ALL_OPERATIONS_COMPLETED installer_error: "Success" operation: INSTALL validation_key {})",
     "10 03 1A 07 53 75 63 63 65 73 73 20 02 2A 00"},
    {"integrations.PluginInstallerStatus",
     R"(installer_status: ALL_OPERATIONS_COMPLETED installer_error: "Success" operation: UPDATE validation_key {})",
     "10 03 1A 07 53 75 63 63 65 73 73 20 03 2A 00"},
    {"integrations.PluginInstallerStatus", R"(validation_key { path: "abc" type: FILE })", "2A 07 0A 03 61 62 63 20 02"},
    {"integrations.PluginInstallerStatus", "installer_status: -1", "10 FF FF FF FF FF FF FF FF FF 01"},
    {"integrations.PluginInstallerStatus", "installer_status: PLUGIN_INSTALL_COMPLETED", ""},
    {"integrations.IntegrationManagerSettings", "allow_led_sdk: true", "08 01"},
    {"integrations.IntegrationManagerSettings", R"(installed_plugins { key: "a" value: false })", "12 05 0A 01 61 10 00"},
    {"integrations.IntegrationManagerSettings", R"(installed_plugins_ex { key: "a" value {} })", "1A 05 0A 01 61 12 00"},
    // Launch and install commands.
    {"integrations.LaunchCommand", "silent: true", "28 01"},
    {"integrations.LaunchCommand", "guids {} platform: 5", "0A 00 38 05"},
    {"integrations.LaunchCommand", "conditionals { install_type: FORCE major_version: 4294967295 }",
     "42 08 10 FF FF FF FF 0F 28 03"},
    {"integrations.LaunchResult", "magic: -1 type: EXECUTION", "10 FF FF FF FF FF FF FF FF FF 01 18 02"},
    {"integrations.InstallMultiple", "composition_type: COMBINE_ALL install_type: FORCE_INSTALL timeout_seconds: 5 installations {}",
     "08 03 10 02 30 05 3A 00"},
    {"integrations.Install", R"(custom_tags { key: "k" value: "v" })", "12 06 0A 01 6B 12 01 76"},
    // Integration record and configuration options.
    {"integrations.Integration", "has_installation: true", "F0 01 01"},
    {"integrations.Integration", "enabled: true launch_type: ON_FOCUS", "60 01 78 03"},
    {"integrations.Integration", R"(installation_message: "ab")", "FA 01 02 61 62"},
    {"integrations.Integration", "action_sdk {}", "BA 01 00"},
    {"integrations.Integration", "action_sdk { enabled: true instantiated_once: true }", "BA 01 04 08 01 10 01"},
    {"integrations.Integration", "events_sdk {}", "CA 01 00"},
    {"integrations.Integration", R"(individual_application_preferences { key: "a" value { enabled: true } })",
     "82 01 07 0A 01 61 12 02 08 01"},
    {"integrations.Integration", R"(individual_application_preferences { key: "" value {} })", "82 01 04 0A 00 12 00"},
    {"integrations.Integration", R"(icon: "")", "3A 00"},
    {"integrations.Integration", R"(supported_application_ids: "" installation_commands {})", "1A 00 9A 02 00"},
    {"integrations.Integration.Action.Parameter.Number", "value: 1.5", "0D 00 00 C0 3F"},
    {"integrations.Integration.Action.Parameter.Number", "use_min_value: true max_value: 2", "10 01 2D 00 00 00 40"},
    {"integrations.Integration.Action.Parameter", R"(parameter_id: "q" parameters { parameter_id: "p" })",
     "0A 01 71 A2 01 03 0A 01 70"},
    {"integrations.Integration.Action.Parameter", "list_selection { parameters {} } parameter_type: -1",
     "20 FF FF FF FF FF FF FF FF FF 01 2A 02 1A 00"},
    {"integrations.Integration.ConfigOption", "bool_val {}", "32 00"},
    {"integrations.Integration.ConfigOption", R"(label: "l" key_input_val {})", "0A 01 6C 5A 00"},
    {"integrations.Integration.ConfigOption.FloatValue", "use_min_value: true min_value: 1.5", "18 01 25 00 00 C0 3F"},
    {"integrations.Integration.ConfigOption.ColorValue", R"(value { hex: "f" })", "12 03 1A 01 66"},
    {"integrations.SpecificConfigOption", "sdk_type: 5", "20 05"},
    {"integrations.SDKConfigOption", R"(app_path: "a" default_config_option {})", "0A 01 61 1A 00"},
    // SDK registrations, instances, invocations and events.
    {"integrations.InstanceInfo", R"(integration_guid: "")", "0A 00"},
    {"integrations.InstanceInfo", "sdk_type: ACTION plugin_type: LUA", "20 04 38 03"},
    {"integrations.SDKIntegration", R"(app_path: "p" name: "n")", "0A 01 70 1A 01 6E"},
    {"integrations.SDKIntegration", "manual_registration: true integration_type: EVENTS", "40 01 50 06"},
    {"integrations.AllInstanceInfos", R"(instances_stack {} instances_stack { instance_guid: "x" })", "0A 00 0A 03 1A 01 78"},
    {"integrations.Integration.Action.Invoke", R"(parameters { key: "" value: "" })", "1A 04 0A 00 12 00"},
    {"integrations.Integration.Action.Invoke", R"(parameters { key: "b" value: "1" } parameters { key: "a" value: "2" })",
     "1A 06 0A 01 61 12 01 32 1A 06 0A 01 62 12 01 31"},
    {"integrations.Integration.Action.Register", "instance {}", "12 00"},
    {"integrations.Integration.Action.Register", "actions {}", "0A 00"},
    {"integrations.Integration.Event", "data {}", "0A 00"},
    {"integrations.Integration.Event.Data", "value: -1 reset_options: true", "18 FF FF FF FF FF FF FF FF FF 01 20 01"},
    {"integrations.Integration.Event.Data", R"(test_id: "t" result: "r")", "42 01 74 4A 01 72"},
    {"integrations.Integration.EventMessage", R"(event_id: "e" current {} instance {})", "0A 00 12 01 65 1A 00"},
    {"integrations.Schemes", "instance {} events {}", "0A 00 12 00"},
    {"integrations.EventBroadcast", "current {}", "22 00"},
    {"integrations.EventBroadcast", "previous {}", "1A 00"},
    // Integration lists and states.
    {"integrations.IntegrationInstances", "active_sdks: [ACTION, EVENTS]", "0A 02 04 06"},
    {"integrations.IntegrationInstances", "active_sdks: 5", "0A 01 05"},
    {"integrations.IntegrationInstances", "active_sdks: -1", "0A 0A FF FF FF FF FF FF FF FF FF 01"},
    {"integrations.ActiveIntegrations", R"(integrations { key: "a" value { active_sdks: ACTION } })",
     "0A 08 0A 01 61 12 03 0A 01 04"},
    {"integrations.ActiveIntegrations", R"(integrations { key: "" value {} })", "0A 04 0A 00 12 00"},
    {"integrations.IntegrationStates", R"(integrations { key: "a" value { installed: true } })", "0A 07 0A 01 61 12 02 08 01"},
    {"integrations.IntegrationStates", R"(integrations { key: "a" value { installed: false } })", "0A 05 0A 01 61 12 00"},
    {"integrations.EnabledStatus", R"(guid: "g" enabled: true sdk_type: EVENTS)", "0A 01 67 10 01 20 06"},
    {"integrations.LaunchStatus", "launch_type: ON_FOCUS", "10 03"},
    {"integrations.LaunchStatus", "launch_type: -1", "10 FF FF FF FF FF FF FF FF FF 01"},
    {"integrations.IntegrationIDs", R"(guids: "" guids: "x")", "0A 00 0A 01 78"},
    {"integrations.IntegrationID", R"(guid: "")", ""},
    {"integrations.Integrations", "integrations {}", "0A 00"},
    {"integrations.CommunityIntegration", R"(download_url: "u")", "1A 01 75"},
    {"integrations.OBS.StatusUpdate", "current_state: STREAMING bitrate: 300", "08 02 18 AC 02"},
    {"integrations.OBS.StatusUpdate", "current_state: STREAMING bitrate: 300 cpu_usage: 1.5",
     "08 02 18 AC 02 31 00 00 00 00 00 00 F8 3F"},
    {"integrations.OBS.StatusUpdate", "cpu_usage: nan", "31 00 00 00 00 00 00 F8 7F"},
    // Depot extensions, installer descriptions, installation records and manifests.
    {"depot_extensions.ExtensionInstalls", "", ""},
    {"depot_extensions.Extension", "installer {}", "22 00"},
    {"depot_extensions.Extension", "auto_install: true uninstaller {}", "18 01 2A 00"},
    {"depot_extensions.DepotExecutable", R"(arguments: "a" arguments: "" arguments: "c")", "12 01 61 12 00 12 01 63"},
    {"depot_extensions.ExtensionState", "state: 9", "08 09"},
    {"depot_extensions.DepotExtension", "state {}", "1A 00"},
    {"installer.Installer", "will_connect_to_lus_ipc {}", "8A 01 00"},
    {"installer.Installer", "process_control_ex {}", "82 01 00"},
    {"installer.Installer.File", "register_library: true", "A8 01 01"},
    {"installer.ConnectionWaitCheck", R"(with_feature_flag: "")", "1A 00"},
    {"installer.Installer.Launchable", "conditional_mask: UNCONDITIONAL", "50 FF FF FF FF 07"},
    {"installer.Installer.Launchable", "conditional_mask: 40", "50 28"},
    {"installer.Installer.Detection", "registry {}", "1A 00"},
    {"installer.Installer.Detection", R"(another_tag: "" tag: "t")", "12 00 42 01 74"},
    {"installer.Installation", "will_connect_to_lus_ipc {}", "82 01 00"},
    {"installer.Installation.File", "register_library: true", "A8 01 01"},
    {"installer.Installation", R"(extensions { key: "k" value {} })", "72 05 0A 01 6B 12 00"},
    {"manifest.Manifest", "installer {}", "0A 00"},
    {"manifest.Manifest", "devices {} resources {} release_notes {}", "12 00 1A 00 22 00"},
    // Updates.
    {"updates.Depot", "state: SIGNATURE_PRESENT", "10 0A"},
    {"updates.Depot", "state: DOWNLOADING", "10 04"},
    {"updates.Depot", "size: 18446744073709551615", "40 FF FF FF FF FF FF FF FF FF 01"},
    {"updates.Depot.Reinstall", R"(custom_tags { key: "k" value: "v" })", "1A 06 0A 01 6B 12 01 76"},
    {"updates.Status", "state: UNSUPPORTED_OS_ERROR progress { type: UNCOMPRESS }", "08 0D 12 02 28 01"},
    {"updates.FeatureConditions", "platform_only: osx flag_must_be_enabled { default: true }", "12 02 10 01 18 02"},
    // Lighting support, firmware lighting and audio.
    {"lighting_support.Lighting.Mode", "sources: [PROFILE, LED_SDK]", "1A 02 00 06"},
    {"lighting_support.Slot", "zone_type: ZONE_INVALID", "18 00"},
    {"lighting_support.Slot", "zone_type: 3", "18 03"},
    {"lighting_support.Persistence", "per_key_custom: 300", "20 AC 02"},
    {"lighting_support.Slots", R"(info_map { key: "a" value { per_key_map { color_code_map { key: 5 value { hex: "f" } } } } })",
     "0A 10 0A 01 61 12 0B 12 09 0A 07 08 05 12 03 1A 01 66"},
    {"lighting_support.Color.Palette", "colors {} colors { tag: \"t\" }", "0A 00 0A 03 22 01 74"},
    {"firmware_lighting.Effect", "id: FIXED fixed_params {}", "08 02 22 00"},
    {"firmware_lighting.Effect", "id: KITT kitt_params { overlap: 3 }", "08 08 5A 02 10 03"},
    {"firmware_lighting.Effect", "id: FIXED breathing_params {}", "08 02 2A 00"},
    {"firmware_lighting.ColorWave.Params", "period_in_ms: 1000 direction: CENTER_OUT intensity: 0.5",
     "08 E8 07 10 03 1D 00 00 00 3F"},
    {"firmware_lighting.Battery.Warning", "effect: OFF", "08 04"},
    {"firmware_lighting.Battery.Warning", "effect: BREATHING", ""},
    {"firmware_lighting.Power.Saving", "firmware_effects {}", "0A 00"},
    {"firmware_lighting.Zone", "zone_type: ZONE_COMBINED default_color { hex: \"f\" }", "08 80 2C 1A 03 1A 01 66"},
    {"audio.Equalizer", "simple: [1, 2]", "0A 08 00 00 80 3F 00 00 00 40"},
    {"audio.Info.EqInfo", "bands_hertz: -1", "0A 0A FF FF FF FF FF FF FF FF FF 01"},
    {"audio.AudioSession", "process_id: 4294967296", "30 80 80 80 80 10"},
    {"audio.DTSSettings", "headset_room: HX2E_GAMING", "10 0C"},
    {"audio.DTSSettings", "headset_room: 5 speaker_room: MOVIE stereo_mode: HX2E_WIDE", "10 05 18 0D 20 02"},
    {"audio.Volume", "gain: 0 muted: false channel: INVALID", ""},
    {"audio.Acoustics", "sidetone {}", "1A 00"},
    {"audio.AudioDeviceNotification", "flow: FLOW_OUT state: DEVICE_STATE_NOTPRESEN", "18 02 28 03"},
    {"audio.AudioEndpoint", "flow: FLOW_OUT role: BOTH", "10 01 30 03"},
};
// clang-format on

std::string FullName(const char* type) { return std::string("norv.protocol.") + type; }

// Writing is checked against the table and not only against the reader, because a renumbered field
// would still survive a round trip through the same schema. Reading the table's bytes into a
// second record then shows that the parser gives them the same meaning.
TEST(WrittenForm, WritesTheKnownBytesAndReadsThemBack) {
  for (const WrittenCase& c : kWritten) {
    SCOPED_TRACE(std::string(c.type) + " {" + c.text + "}");
    auto record = NewMessage(FullName(c.type));
    // A field or enum name the schema lacks makes this fail. ASSERT leaves the test function, so
    // the rows after a bad one are not run, whereas the EXPECT lines let the loop go on.
    ASSERT_TRUE(pb::TextFormat::ParseFromString(c.text, record.get())) << c.text;
    // Map order is not fixed in the normal wire form, so the writer must sort by key to give a
    // stable result. The Invoke row that sets b and then a expects a first: 1A 06 is an entry of
    // six bytes, 0A 01 61 its key and 12 01 32 its value. ToHex gives upper-case pairs with single
    // spaces, so the table must be spelled that way.
    EXPECT_EQ(ToHex(SerializeDeterministic(*record)), c.hex);

    auto parsed = NewMessage(FullName(c.type));
    ASSERT_TRUE(parsed->ParseFromString(FromHex(c.hex)));
    // Comparing printed records also works for the NaN rows, since nan prints alike on both sides
    // while two NaN floats never compare equal. Set but empty sub-records are printed too, so a
    // lost presence shows up.
    EXPECT_EQ(parsed->DebugString(), record->DebugString());
  }
}

// Bytes as another writer may order or encode them, with the form this library gives back. Where
// the two columns are equal, as for updates.Depot with 10 0B, the row shows that a value is kept
// unchanged.
struct RewrittenCase {
  const char* type;
  // A packed list may also arrive one element at a time or in a mix of both. For
  // RegistrationTokens, 08 01 08 AC 02 is field 1 twice as a varint, and 08 01 0A 02 AC 02 is one
  // varint and then a packed run of two bytes; both hold 1 and 300.
  const char* input;   // bytes as they may arrive
  // Defined fields are written in field-number order, then the unknown ones, so
  // applications.NorvApplicationInfo puts its undefined field 1 behind field 2. Lists that came
  // unpacked go out packed: 0A 03 01 AC 02 is one tag, the length 3 and the elements 1 and 300.
  const char* output;  // what the parsed record writes back
};

// clang-format off
const RewrittenCase kRewritten[] = {
    // Unpacked and mixed forms of packed lists.
    {"RegistrationTokens", "08 01 08 AC 02", "0A 03 01 AC 02"},
    {"RegistrationTokens", "08 01 0A 02 AC 02", "0A 03 01 AC 02"},
    {"integrations.IntegrationInstances", "08 04 08 06", "0A 02 04 06"},
    {"integrations.IntegrationInstances", "08 04 0A 01 06", "0A 02 04 06"},
    // Fields the schema does not define survive and follow the defined ones.
    {"util.File", "2A 01 78 0A 01 61", "0A 01 61 2A 01 78"},
    {"applications.Application", "48 01 0A 01 61", "0A 01 61 48 01"},
    {"applications.NorvApplicationInfo", "0A 01 61 12 01 62", "12 01 62 0A 01 61"},
    {"integrations.PluginInstallerStatus", "30 01 0A 01 61", "0A 01 61 30 01"},
    {"integrations.InstallMultiple", "20 01 28 02 08 01", "08 01 20 01 28 02"},
    {"integrations.SDKIntegration", "48 01 50 06", "50 06 48 01"},
    {"integrations.Integration", "88 01 01 22 01 6E", "22 01 6E 88 01 01"},
    {"integrations.OBS", "08 01", "08 01"},
    // Any non-zero varint is true; the last oneof member on the wire wins.
    {"applications.Application", "D8 01 02", "D8 01 01"},
    {"integrations.OBS.StatusUpdate", "10 02", "10 01"},
    {"settings.KeyValue", "20 01 3A 01 61", "3A 01 61"},
    {"integrations.Integration", "3A 01 78 42 01 79", "42 01 79"},
    {"integrations.InstanceInfo", "0A 01 61 12 01 62", "12 01 62"},
    // Map entries: missing parts, key order, later entries replacing earlier ones whole.
    {"integrations.Integration", "82 01 03 0A 01 61", "82 01 05 0A 01 61 12 00"},
    {"integrations.Integration", "82 01 07 0A 01 61 12 02 08 01 82 01 07 0A 01 61 12 02 08 00", "82 01 05 0A 01 61 12 00"},
    {"integrations.Integration.Action.Invoke", "1A 03 0A 01 6B", "1A 05 0A 01 6B 12 00"},
    {"integrations.Integration.Action.Invoke", "1A 06 12 01 76 0A 01 6B", "1A 06 0A 01 6B 12 01 76"},
    {"integrations.Integration.Action.Invoke", "1A 08 0A 01 6B 12 01 76 18 01", "1A 06 0A 01 6B 12 01 76"},
    {"integrations.Integration.Action.Invoke", "1A 06 0A 01 6B 12 01 61 1A 06 0A 01 6B 12 01 62", "1A 06 0A 01 6B 12 01 62"},
    {"integrations.IntegrationStates", "0A 07 0A 01 61 12 02 08 01 0A 05 0A 01 61 12 00", "0A 05 0A 01 61 12 00"},
    {"integrations.IntegrationStates", "0A 03 0A 01 61", "0A 05 0A 01 61 12 00"},
    {"integrations.IntegrationStates", "0A 04 12 02 08 01", "0A 06 0A 00 12 02 08 01"},
    {"integrations.IntegrationStates", "0A 05 0A 01 61 18 01", "0A 05 0A 01 61 12 00"},
    {"integrations.IntegrationManagerSettings", "12 03 0A 01 61", "12 05 0A 01 61 10 00"},
    // A singular sub-record seen twice merges.
    {"integrations.EventBroadcast", "1A 04 0A 02 18 01 1A 04 0A 02 20 01", "1A 06 0A 04 18 01 20 01"},
    {"integrations.Integrations", "0A 00 0A 00", "0A 00 0A 00"},
    // Later members and entries win; unknown numbers are kept.
    {"installer.Installer.Detection", "0A 01 61 1A 00", "1A 00"},
    {"installer.Installation", "72 05 0A 01 6B 12 00 72 07 0A 01 6B 12 02 0A 00", "72 07 0A 01 6B 12 02 0A 00"},
    {"firmware_lighting.Effect", "22 00 2A 00", "2A 00"},
    {"firmware_lighting.Effect", "32 00 08 02", "08 02 32 00"},
    {"lighting_support.Lighting.Mode", "18 00 18 06", "1A 02 00 06"},
    {"lighting_support.Slots", "0A 05 0A 01 61 12 00 0A 07 0A 01 61 12 02 0A 00", "0A 07 0A 01 61 12 02 0A 00"},
    {"audio.Equalizer", "0D 00 00 80 3F 0D 00 00 00 40", "0A 08 00 00 80 3F 00 00 00 40"},
    {"audio.Equalizer", "0D 00 00 80 3F 0A 04 00 00 00 40", "0A 08 00 00 80 3F 00 00 00 40"},
    {"updates.Depot", "10 0B", "10 0B"},
};
// clang-format on

TEST(RewrittenForm, ParsesAndWritesBackTheCanonicalBytes) {
  for (const RewrittenCase& c : kRewritten) {
    SCOPED_TRACE(std::string(c.type) + " [" + c.input + "]");
    auto record = NewMessage(FullName(c.type));
    // Within one parse a singular sub-record seen twice merges: in integrations.EventBroadcast,
    // field 3 arrives holding 0A 02 18 01 and then 0A 02 20 01, and ends as 0A 04 18 01 20 01. A
    // repeated map key instead replaces the earlier entry whole, so in
    // integrations.IntegrationStates a second entry for a with an empty value removes the 08 01. A
    // oneof keeps its last member: 20 01 3A 01 61 of settings.KeyValue leaves 3A 01 61.
    ASSERT_TRUE(record->ParseFromString(FromHex(c.input)));
    // Map entries are written with both parts even when one did not arrive: 1A 03 0A 01 6B, the
    // key k alone, comes back as 1A 05 0A 01 6B 12 00, and an entry without a key gets the empty
    // key 0A 00. An unknown field inside a map entry is dropped, as 18 01 is in the Invoke row,
    // unlike the unknown fields of a record.
    EXPECT_EQ(ToHex(SerializeDeterministic(*record)), c.output);
  }
}

// Each row breaks one string and is otherwise well formed, since the test also parses it with the
// text repaired. FF never occurs in UTF-8, C3 starts a two-byte sequence whose second byte is
// missing, and 80 is a continuation byte with nothing before it.
struct RejectedCase {
  const char* type;
  // The test replaces such bytes by value and not by position, so tags and lengths must stay below
  // 0x80. That limits rows to fields 1 to 15 and lengths up to 127; a tag such as D8 01 would have
  // its first byte overwritten.
  const char* input;  // every byte from 0x80 up is a broken UTF-8 sequence inside a string field
};

// Invalid UTF-8 in a string field, map key or map value.
const RejectedCase kInvalidText[] = {
    {"integrations.InstanceInfo", "1A 01 FF"},
    {"integrations.Integration.Action.Invoke", "1A 05 0A 01 FF 12 00"},
    {"integrations.Integration.Action.Invoke", "1A 05 0A 00 12 01 FF"},
    {"integrations.IntegrationStates", "0A 05 0A 01 FF 12 00"},
    {"integrations.CommunityIntegration", "1A 01 C3"},
    {"integrations.IntegrationIDs", "0A 01 80"},
    {"applications.Application", "12 01 FF"},
    {"util.StringList", "0A 01 FF"},
    {"depot_extensions.ExtensionState", "12 01 FF"},
    {"installer.Installation", "72 05 0A 01 FF 12 00"},
    {"lighting_support.Slots", "0A 05 0A 01 FF 12 00"},
    {"lighting_support.Slots.State", "0A 0B 0A 00 12 07 0A 05 0A 01 FF 12 00"},
    {"firmware_lighting.Custom.Params", "22 01 FF"},
    {"audio.AudioSessionArrival", "0A 01 FF"},
};

// One bad string at any depth fails the whole call. In lighting_support.Slots.State, 0A 0B opens a
// map entry of 11 bytes, 0A 00 is its empty key, 12 07 its value, 0A 05 an entry inside that value
// and 0A 01 FF the broken inner key.
TEST(RejectedForm, InvalidUtf8FailsTheParseOfTheWholeRecord) {
  for (const RejectedCase& c : kInvalidText) {
    SCOPED_TRACE(std::string(c.type) + " [" + c.input + "]");
    auto record = NewMessage(FullName(c.type));
    std::string bytes = FromHex(c.input);
    EXPECT_FALSE(record->ParseFromString(bytes));
    // The same bytes with valid text parse, so the text alone made the difference.
    for (char& b : bytes) {
      // Where char is signed, 0xFF would be -1 and never reach 0x80, hence the cast. One byte
      // replaces one byte, so the lengths in front stay right: 1A 01 FF becomes 1A 01 61.
      if (static_cast<unsigned char>(b) >= 0x80) b = 'a';
    }
    // The failed attempt may have left parts in the record, but ParseFromString clears it before
    // reading.
    EXPECT_TRUE(record->ParseFromString(bytes));
  }
}

// These inputs fail on their framing, whatever the fields mean. In 0A 05 61 field 1 announces five
// bytes and one is there; in 10 FF FF both value bytes have the continuation bit 0x80 set, so the
// number has no end.
TEST(RejectedForm, MalformedWireDataFailsToParse) {
  norv::protocol::Message envelope;
  EXPECT_FALSE(envelope.ParseFromString(FromHex("0A 05 61")));  // length beyond the input
  EXPECT_FALSE(envelope.ParseFromString(FromHex("10 FF FF")));  // truncated varint
}

// The counterpart to the UTF-8 rows: 52 and 5A are fields 10 and 11 with a length, each carrying
// one octet that no UTF-8 text contains. The same FF in field 2 of this record is refused in
// kInvalidText. Changing a field from bytes to string would therefore make stored records with
// such content unreadable.
TEST(RejectedForm, BytesFieldsTakeAnyOctets) {
  norv::protocol::applications::Application application;
  ASSERT_TRUE(application.ParseFromString(FromHex("52 01 FF 5A 01 FE")));
  EXPECT_EQ(application.poster(), "\xFF");
  EXPECT_EQ(application.background(), "\xFE");
}

// The status report travels in the envelope's payload under its full type name.
TEST(Envelope, CarriesThePluginInstallerStatusByFullName) {
  norv::protocol::integrations::PluginInstallerStatus status;
  status.set_installer_status(norv::protocol::integrations::PluginInstallerStatus::ALL_OPERATIONS_COMPLETED);
  status.set_installer_error("Success");
  status.set_operation(norv::protocol::integrations::PluginInstallerStatus::INSTALL);
  // The call itself marks the sub-record as present although nothing is filled in. Without it the
  // wire form would lack the closing 2A 00 and has_validation_key() would be false after
  // unpacking.
  status.mutable_validation_key();

  norv::protocol::Message envelope;
  envelope.set_verb(norv::protocol::Message::SET);
  envelope.set_path("/updates/plugin_installer_status");
  // PackFrom stores the status as serialized bytes beside a type URL made of a default prefix and
  // the full name. Later changes to status would not reach the envelope.
  ASSERT_TRUE(envelope.mutable_payload()->PackFrom(status));
  // The URL is part of the wire contract: renaming the message or moving it to another package
  // changes it, and a receiver built with the old name then cannot unpack the payload.
  EXPECT_EQ(envelope.payload().type_url(),
            "type.googleapis.com/norv.protocol.integrations.PluginInstallerStatus");
  // Field by field: 10 03 is the installer status 3, 1A 07 starts the error text of seven
  // characters, 20 02 is the operation 2 and 2A 00 the empty validation key.
  EXPECT_EQ(ToHex(envelope.payload().value()), "10 03 1A 07 53 75 63 63 65 73 73 20 02 2A 00");

  norv::protocol::Message received;
  ASSERT_TRUE(received.ParseFromString(envelope.SerializeAsString()));
  norv::protocol::integrations::PluginInstallerStatus unpacked;
  // UnpackTo first compares the type name in the URL with the target's and returns false on a
  // mismatch; only then does it parse the value.
  ASSERT_TRUE(received.payload().UnpackTo(&unpacked));
  EXPECT_TRUE(unpacked.has_validation_key());
  EXPECT_EQ(unpacked.installer_error(), "Success");
  // Is compares type names without parsing, so a receiver can use it to pick the type before
  // unpacking.
  EXPECT_FALSE(received.payload().Is<norv::protocol::Routes>());
}

}  // namespace

// Wire forms of the device-feature, device model and device support records, checked against
// known byte sequences: records written from a text description, byte sequences read and written
// back, and bytes that must not parse.

#include <gtest/gtest.h>

#include "protocol/schema_test_support.h"

namespace {

using protocol_testing::FromHex;
using protocol_testing::RejectedTextCase;
using protocol_testing::WrittenCase;
using protocol_testing::RewrittenCase;
using protocol_testing::ExpectInvalidTextRejected;
using protocol_testing::ExpectRewrittenForms;
using protocol_testing::ExpectWrittenForms;
using protocol_testing::NewMessage;

// clang-format off
const std::vector<WrittenCase> kDeviceWritten = {
    // Backlight: explicit presence, the mixed-case effect at 255, packed modes, twin layouts.
    {"backlight.Settings", "set_backlight_level_with_powersave: false", "30 00"},
    {"backlight.Settings", "backlight_level {}", "2A 00"},
    {"backlight.Settings", "backlight_effect: DoNotChangeTheCurrentEffect", "18 FF 01"},
    {"backlight.Settings", "backlight_effect: StaticEffect", ""},
    {"backlight.BacklightLevel", "num_levels: 0", "20 00"},
    {"backlight.BacklightLevel", "bld_modes: [BLModeAutomatic, BLModeBasicManual]", "1A 02 01 04"},
    {"backlight.BacklightLevel", "current_bl_level: 1 current_bl_mode: 5", "08 01 10 05"},
    {"backlight.Backlight.Level", "bl_mode: BLModeAutomatic bl_level: 5", "08 01 10 05"},
    {"backlight.HandDetectionSettings", "duration_non_linear_seconds: [5, 300]", "1A 03 05 AC 02"},
    {"backlight.Backlight.Duration", "bld_handsout: 1 bld_notpowered: 2", "08 01 20 02"},
    {"backlight.BacklightDurationProperty", "bld_handsout: 1 bld_notpowered: 2", "08 01 20 02"},
    // Microphone and its voice-processing chain.
    {"microphone.MicrophoneGain", "gain: 1", "0D 00 00 80 3F"},
    {"microphone.Settings", "microphone_gain {}", "1A 00"},
    {"microphone.Settings", "mauvel_voice_enabled: true", "08 01"},
    {"microphone.Device", "polar_pattern {}", "0A 00"},
    {"microphone.Device", "mic_mode { id: 7 }", "12 02 08 07"},
    {"microphone.VoiceEQ.Band", "frequency: 1.5", "0D 00 00 C0 3F"},
    {"microphone.MauvelVoice.Settings", "input_gain: 1.5", "55 00 00 C0 3F"},
    {"microphone.MauvelVoice.Settings", "voice_eq {} compressor {} limiter {}", "1A 00 42 00 4A 00"},
    {"microphone.MauvelVoice.Update", "settings {}", "1A 00"},
    // Illumination light.
    {"illumination_light.Settings", R"(on: true temperature: 4000 brightness: 80 preset_name: "warm" webcam_sync: true)",
     "08 01 10 A0 1F 18 50 22 04 77 61 72 6D 28 01"},
    {"illumination_light.LightSettings", "webcam_sync: true", "20 01"},
    {"illumination_light.Preset", "temperature: 4000", "08 A0 1F"},
    {"illumination_light.LightSettingsBroadcast", "settings {}", "0A 00"},
    {"illumination_light.Capabilities", "color_temperature_range {} brightness_range {}", "12 00 1A 00"},
    {"illumination_light.Capabilities", "brightness_non_linear_levels: [10, 50, 100]", "22 03 0A 32 64"},
    {"illumination_light.Capabilities", "color_temperature_non_linear_levels: [300, 500]", "2A 04 AC 02 F4 03"},
    {"illumination_light.LightsCameraPreference", R"(camera_preference { key: "cam" value { camera_id: "x" } })",
     "0A 0A 0A 03 63 61 6D 12 03 0A 01 78"},
    {"illumination_light.LightsCameraPreference", R"(camera_preference { key: "" value {} })", "0A 04 0A 00 12 00"},
    // Firmware update.
    {"dfu.Progress", "percent: 50", "0D 00 00 48 42"},
    {"dfu.DfuStatus", "entity_index: -1", "30 FF FF FF FF FF FF FF FF FF 01"},
    {"dfu.DfuStatus", "evt_info: UPD_LAST_ENTITY", "10 C7 01"},
    {"dfu.DfuStatus", "evt_info: STATE_IDLE", "10 AD 02"},
    {"dfu.DfuStatus", "error_info {}", "2A 00"},
    {"dfu.DfuStatus", "evt_type: 2 evt_info: 209", "08 02 10 D1 01"},
    {"dfu.UpdateCheckConfig", "update_check_enabled: false", "08 00"},
    {"dfu.UpdateCheckConfig", "update_check_periodic_interval_secs: 86400", "18 80 A3 05"},
    {"dfu.FirmwareDownloadConfig", R"(lu_server_host_override: "")", "12 00"},
    {"dfu.Finished_Ext", "dfu_result: BDFU_RETRY bdfu_state: PRIORITY", "18 18 20 02"},
    // Haptics: settings, capabilities, playback and the device configuration.
    {"haptics.HapticSettings", R"(event_source_settings { key: "" value {} })", "12 04 0A 00 12 00"},
    {"haptics.HapticSettings", R"(event_source_settings { key: "a" value { is_haptics_enabled: true } })",
     "12 07 0A 01 61 12 02 08 01"},
    {"haptics.HapticCapabilities", "supported_levels {}", "22 00"},
    {"haptics.HapticCapabilities", "haptic_levels_format: 7", "18 07"},
    {"haptics.TriggerWaveformExecute", "wave_form {}", "0A 00"},
    {"haptics.Haptics.HapticStatusResponse", "haptic_status: HAPTIC_DISABLED", "08 01"},
    {"haptics.Haptics.GetPlayingWaveformResponse", "waveform_id: NONE waveform_running_status: UNKNOWN_ERROR_OR_STATUS",
     "08 FF 01 10 FF 01"},
    {"haptics.Haptics.WaveformInfoEventResponse", "waveform_id: NONE waveform_running_status: UNKNOWN_ERROR_OR_STATUS",
     "08 FF 01 10 FF 01"},
    {"haptics.Haptics.PlayBreathingExercise", "exercise_id: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
    {"haptics.Haptics.HapticPropertiesBroadcast", "properties {}", "0A 00"},
    {"haptics.Haptics.HapticEventSources", R"(haptic_event_sources { key: "" value {} })", "0A 04 0A 00 12 00"},
    {"haptics.Config.HapticEvent", "unsupported: true waveform_id: 300", "08 01 10 AC 02"},
    {"haptics.Config.HapticEventSource", R"(supported_events { key: "y" value { waveform_id: 2 } })",
     "22 07 0A 01 79 12 02 10 02"},
    {"haptics.Config.HapticDeviceConfig", R"(haptic_waveforms { key: "x" value: 0 })", "12 05 0A 01 78 10 00"},
    {"haptics.Config.HapticDeviceConfig", R"(haptic_waveforms { key: "" value: 7 })", "12 04 0A 00 10 07"},
    {"haptics.Config.HapticDeviceConfig", R"(supported_event_sources { key: "x" value {} })", "0A 05 0A 01 78 12 00"},
    {"haptics.Config.HapticDeviceConfig",
     R"(haptic_waveforms { key: "b" value: 0 } haptic_waveforms { key: "a" value: 0 } haptic_waveforms { key: "ab" value: 0 })",
     "12 05 0A 01 61 10 00 12 06 0A 02 61 62 10 00 12 05 0A 01 62 10 00"},
    {"haptics.Config.HapticDeviceConfig", R"(blacklisted_event_source_names: "" blacklisted_event_names: "" is_plugin_event_sources_supported: true)",
     "22 00 2A 00 30 01"},
    // Unified profiles: the status oneof, conditions, parenting rules, maps and configurations.
    {"unified_profiles.StatusData", "int_value: 0", "18 00"},
    {"unified_profiles.StatusData", "bool_value: false", "20 00"},
    {"unified_profiles.StatusData", R"(string_value: "")", "12 00"},
    {"unified_profiles.StatusData", "double_value: 0", "29 00 00 00 00 00 00 00 00"},
    {"unified_profiles.StatusData", "json_value {}", "32 00"},
    {"unified_profiles.StatusData", "int_value: -1", "18 FF FF FF FF FF FF FF FF FF 01"},
    {"unified_profiles.StatusData", "double_value: 1.5", "29 00 00 00 00 00 00 F8 3F"},
    {"unified_profiles.ConditionalData", R"(status { type: "x" bool_value: true } comparator: EQUAL)",
     "0A 05 0A 01 78 20 01 10 02"},
    {"unified_profiles.ConditionalListData",
     R"(logical_operator: AND conditionals { status { type: "x" bool_value: true } comparator: EQUAL })",
     "08 02 12 09 0A 05 0A 01 78 20 01 10 02"},
    {"unified_profiles.ActivityData", "metadata {} activation_conditionals {} deactivation_conditionals {} parenting_rules {}",
     "12 00 22 00 2A 00 3A 00"},
    {"unified_profiles.ActivityData.ParentingRulesData", "child_order: [1, 2, 300]", "12 04 01 02 AC 02"},
    {"unified_profiles.ActivityData.ParentingRulesData", "default_child: 0", "18 00"},
    {"unified_profiles.SetActivity", R"(parent_id: "")", "12 00"},
    {"unified_profiles.ActivityDataMap", R"(activities { key: "a" value { state: ACTIVE } })", "0A 07 0A 01 61 12 02 10 01"},
    {"unified_profiles.ActivityStateMap", R"(activities { key: "" value: INVALID_STATE })", "0A 04 0A 00 10 00"},
    {"unified_profiles.ActivityStateChangeMap", R"(activity_state_change { key: "a" value {} })", "0A 05 0A 01 61 12 00"},
    {"unified_profiles.NavigationCommand", R"(order: 0 activity_id: "")", "10 00 1A 00"},
    {"unified_profiles.ActivityStateInfo", "timestamp_ms: -1", "10 FF FF FF FF FF FF FF FF FF 01"},
    {"unified_profiles.ModeStatus", "mode: STANDARD_MODE", ""},
    {"unified_profiles.Configuration", R"(assignments { key: "" value {} })", "12 04 0A 00 12 00"},
    {"unified_profiles.Configuration", R"(assignments { key: "b" value {} } assignments { key: "a" value {} } assignments { key: "B" value {} })",
     "12 05 0A 01 42 12 00 12 05 0A 01 61 12 00 12 05 0A 01 62 12 00"},
    {"unified_profiles.Configuration.Copy", R"(activity_source_id: "s" headers {})", "0A 01 73 1A 00"},
    {"unified_profiles.Configuration.HeaderActivityIdsList", "headerActivityIds {}", "0A 00"},
    {"unified_profiles.FactoryDefault", "header {} settings {}", "0A 00 12 00"},
    // Touchpad.
    {"touchpad.Settings", "pointer_settings {}", "A2 01 00"},
    {"touchpad.Settings", "scrolling_speed_in_double: 1", "A9 01 00 00 00 00 00 00 F0 3F"},
    {"touchpad.PointerSettings", "cur: 1.5", "19 00 00 00 00 00 00 F8 3F"},
    {"touchpad.ActionAssignment", "allowed_gestures: [UI_GESTURE_2_FINGER_TAP_CLICK, UI_GESTURE_4_FINGER_PINCH]",
     "1A 02 01 16"},
    {"touchpad.GestureHandling", "gesture: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
    {"touchpad.ReportedGesture", "timestamp: 300", "20 AC 02"},
    {"touchpad.Settings", "tracking_speed: ACCELERATIONLEVEL10", "38 64"},
    {"touchpad.KeyboardCapabilities", "is_smooth_scroll_supported {} is_zoom_two_finger_supported {}", "0A 00 12 00"},
    // Presenter and presentation timers.
    {"presentation_timers.Alert", "is_alert_enabled: true", "10 01"},
    {"presentation_timers.Timer", "main_alert: -1", "10 FF FF FF FF FF FF FF FF FF 01"},
    {"presentation_timers.Timer", "timer_type: min30", "08 03"},
    {"presentation_timers.TimerSettings", "timers {}", "22 00"},
    {"presenter.Settings", "vibration_intensity: -1", "28 FF FF FF FF FF FF FF FF FF 01"},
    {"presenter.PresenterSettingsBroadcast", "settings {}", "0A 00"},
    // Keyboard, crown, disable keys and force sensing.
    {"keyboard.KeyboardSettings", "keep_keyboard_in_os_layout: true", "08 01"},
    {"crown.Settings", "crown_mode {}", "0A 00"},
    {"crown.Settings", "crown_mode { ratchet: RATCHET }", "0A 02 08 02"},
    {"crown.CrownTurnEvent", "rotation_speed: -1", "20 FF FF FF FF FF FF FF FF FF 01"},
    {"disable_keys.DisableKeysSettings", "disableCapsLockKey: true", "28 01"},
    {"disable_keys.DisableKeysCapabilities", "capsLockKey: true", "28 01"},
    {"disable_keys.DisableKeys.NewState", "disable_keys_settings {}", "0A 00"},
    {"force_sensing.ForceSensingSettings", "buttons_force_sensing_settings { button_index: 2 current_force: 50 }",
     "0A 04 08 02 10 32"},
    // Mouse.
    {"mouse.MouseButtonSwap", "state: LEFT", "08 03"},
    {"mouse.Dpi.Shift.State", "active_dpi {} shift_dpi {}", "12 00 1A 00"},
    {"mouse.Dpi.Info", "default_dpi {}", "1A 00"},
    {"mouse.Dpi.Table", "levels: [400, 800]", "0A 04 90 03 A0 06"},
    {"mouse.ModeStatus", "value: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
    {"mouse.PointerSpeed.PointerSpeedValue", "value: 1.5", "0D 00 00 C0 3F"},
    {"mouse.Dpi.Indicator.Led", "steps { key: 0 value {} }", "12 04 08 00 12 00"},
    {"mouse.Dpi.Indicator.Led", "zone_type: 99", "08 63"},
    {"mouse.ThumbWheelSettings", "speed: 1", "09 00 00 00 00 00 00 F0 3F"},
    {"mouse.ScrollWheelCapabilities", "smooth_scroll {}", "2A 00"},
    {"mouse.ScrollWheelSettings", "rotivane { is_enabled: true }", "22 02 08 01"},
    {"mouse.ScrollWheelSettings", "speed: 1 dir: NATURAL isSmooth: true rotivane {} virtual_thumbwheel {}",
     "09 00 00 00 00 00 00 F0 3F 10 01 18 01 22 00 3A 00"},
    // Device records, identities, receivers, blockers and drivers.
    {"devices.Device.Info", R"(hide_hova_tren_connection_type: true string_package: "s")", "D8 01 01 EA 01 01 73"},
    {"devices.Device.Info", "battery_discharge_level: 5", "B0 03 05"},
    {"devices.Device.Info", "dfu_control_action_data: [1, 300]", "FA 04 03 01 AC 02"},
    {"devices.Device.Info", "disconnect_reason {}", "4A 00"},
    {"devices.Device.Info", "state: 42", "18 2A"},
    {"devices.Device.Info", "first_connected_timestamp: 1099511627776", "A8 05 80 80 80 80 80 20"},
    {"devices.Device.Info", R"(configurations { key: "" value {} })", "A2 05 04 0A 00 12 00"},
    {"devices.Device.Interface.Data", "dfu_control_action_data: [1, 300]", "FA 01 03 01 AC 02"},
    {"devices.Device.Info.FirmwareInfo", "type: -1", "28 FF FF FF FF FF FF FF FF FF 01"},
    {"devices.Device.Interface.State.List", "interface_states {} interface_states {}", "12 00 12 00"},
    {"devices.Device.Disconnect", "reason: LINK_LOSS", ""},
    {"devices.PemrickDeviceInfo", R"(device_id: "a" model_id: 1)", "0A 01 61 10 01"},
    {"devices.DevicePermanentData", "first_connected_timestamp: 1099511627776", "38 80 80 80 80 80 20"},
    {"devices.DevicePermanentData", "connection_type: 9", "28 09"},
    {"devices.DevicePermanentDatas", "devices {} devices {}", "0A 00 0A 00"},
    {"devices.Receiver.Enumerate", "pairing_method: [OSTREL, BLE_PRO]", "0A 02 01 03"},
    {"devices.Unit", "id: 0 aliaces: [1, 300]", "12 03 01 AC 02"},
    {"devices.Unit.Cache", "units {}", "0A 00"},
    {"devices.Blockers.Blocker", "type: UNDETERMINED recoverable: false", "08 FF FF FF FF FF FF FF FF FF 01"},
    {"devices.Blockers.DeviceBlocker", "blocker {}", "12 00"},
    {"devices.Driver.Info", "driver { status: LOADED }", "12 02 18 01"},
    {"devices.Driver", R"(windows_ids: "")", "0A 00"},
    {"devices.KeepAlive", "keep_alive_time_out_in_ms: 1000", "08 E8 07"},
    {"devices.DeviceOwnership", R"(model_id: "abc" velan_owned: true)", "0A 03 61 62 63 10 01"},
    {"devices.DeviceOwnership", R"(model_id: "abc" velan_owned: false)", "0A 03 61 62 63"},
    {"devices.Receiver.PairingState", "state: 9 paired_device {}", "10 09 32 00"},
    {"devices.ChargeControl", "value: true", "08 01"},
    {"devices.PlatformDisabled", "windows: true osx: true", "08 01 10 01"},
    // Key tests, capabilities and control sets.
    {"devices.TestKeyInfo", "can_report_wheel: true", "60 01"},
    {"devices.TestKeyState", "is_raw_wheel_reporting_valid: true", "70 01"},
    {"devices.TestKeyState", "ctrl_id: 200", "08 C8 01"},
    {"devices.TestDeviceKeysState", "states {}", "0A 00"},
    {"devices.TestCidList", "cid: [1, 2]", "12 02 01 02"},
    {"devices.Capabilities", "flow {}", "A2 02 00"},
    {"devices.Capabilities", "follow_coupled_hova_tren: true", "F8 05 01"},
    {"devices.Capabilities", "dpi_info_override {}", "82 01 00"},
    {"devices.Capabilities", "special_receiver_type: 7", "A0 04 07"},
    {"devices.Capabilities", "haptic_force_model: FOUR_LEVELS", ""},
    {"devices.Capabilities.SpecialKeys", "programmable: [1, 300]", "0A 03 01 AC 02"},
    {"devices.DeviceBrightness", "brightness: 50 max_brightness: 100 min_brightness: 0 step: 10", "08 32 10 64 28 0A"},
    {"devices.GamingAttachments", "attachments { id: EXTERNAL_POWER }", "0A 02 08 01"},
    {"devices.GamingAttachments", "attachments { id: UNKNOWN }", "0A 00"},
    {"devices.BatteryCapabilities", R"(rechargeable: true supportedLevels: "x")", "08 01 22 01 78"},
    {"devices.DisableKeys", "hid_usages: [4, 5]", "0A 02 04 05"},
    {"devices.FnInversion.Key", "index: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
    {"devices.MaskedZones", "zones {}", "0A 00"},
    {"devices.MaskedZone", R"(slot_ids: "")", "12 00"},
    // Events.
    {"devices.InputXY", "progress: 1", "89 01 00 00 00 00 00 00 F0 3F"},
    {"devices.InputXY", "fingers {}", "AA 01 00"},
    {"devices.TriggerEvent", "assignment_mode: DEFAULT", "38 00"},
    {"devices.TriggerEvent", "adjustable_card_settings {}", "32 00"},
    {"devices.PreferencesChanged", "timestamp {}", "0A 00"},
    // Webcam values, settings and presets.
    {"devices.Webcam.ValueSet", "mac: 0", "10 00"},
    {"devices.Webcam.ValueSet", "ui_value: 0", ""},
    {"devices.Webcam.ValueSet", "ui_value: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
    {"devices.Webcam.CropSettings", "kadrell {}", "32 00"},
    {"devices.Webcam.CropSettings.Kadrell", "priority: USER_APPLIED application_id: 0", "20 5A 28 00"},
    {"devices.Webcam.CameraSettings", "hdr: false", "28 00"},
    {"devices.Webcam.CameraSettings", "priority: INVALID_PRIORITY", "10 00"},
    {"devices.Webcam.CameraSettings", "exposure_compensation: 0", "20 00"},
    {"devices.Webcam.VideoSettings", "tint: 0", "38 00"},
    {"devices.Webcam.GlobalSettings", "anti_flicker: 0", "08 00"},
    {"devices.Webcam.GlobalSettings", "video_preview {}", "1A 00"},
    {"devices.Webcam.MicrophoneSettings", "audio_mode: MONO", "08 00"},
    {"devices.Webcam.Setting", "value: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
    {"devices.Webcam.CameraPreset", R"(preset_name: "abc")", "0A 03 61 62 63"},
    {"devices.Webcam.CameraPreset", "camera_settings {}", "1A 00"},
    {"devices.Webcam.CameraSettingsGroup", "camera_presets {} camera_presets {}", "12 00 12 00"},
    {"devices.Webcam.CropSettingsGroup", "persistance: USER_PERSISTED", "18 01"},
    {"devices.Webcam.CropSettingsGroup", "persistance: APP_DEFAULT", ""},
    {"devices.Webcam.Capability", "value_map {} read_fw_values: true", "22 00 48 01"},
    {"devices.Webcam.Capability", "kadrell_cap { speed: [SPEED_NORMAL] }", "52 03 0A 01 01"},
    {"devices.Webcam.Capabilities", R"(slot_assignment_policy { key: "s" value {} })", "4A 05 0A 01 73 12 00"},
    // Persistent data, resources, hosts and lighting support.
    {"devices.PersistentData", "known_device: true", "10 01"},
    {"devices.PersistentData", "broadcast_mode {}", "22 00"},
    {"devices.PersistentData", "broadcast_mode { value: true }", "22 02 08 01"},
    {"devices.PersistentData", "device_splash_shown {}", "42 00"},
    {"devices.ResourceList", R"(keys: "" keys: "a")", "0A 00 0A 01 61"},
    {"devices.Resource", "as_data_uri: true", "18 01"},
    {"devices.ResourcesList", "resources {}", "0A 00"},
    {"devices.Resources", "resources {}", "0A 00"},
    {"devices._Resources.ResourceInfo", R"(local_path: "x")", "1A 01 78"},
    {"devices._Resources", "resource_info {}", "0A 00"},
    {"devices.HostInfo.ChangeInfo", "remove {}", "12 00"},
    {"devices.HostInfo.Platform.Descriptor", "type: [WINDOWS, MACOS]", "12 02 01 06"},
    {"devices.HostInfo.Platform.Settings", "auto_platform { value: 0 }", "1A 00"},
    {"devices.HostInfo", "bus_type: 9", "20 09"},
    {"devices.HostInfo.Hosts", "hosts {} hosts { index: 1 } hosts {}", "2A 00 2A 02 08 01 2A 00"},
    {"devices.Lighting.Support", "device_category: 273", "08 91 02"},
    {"devices.Lighting.Support", "brightness_levels: [0, 50, 100]", "4A 03 00 32 64"},
    {"devices.Lighting.Support", R"(type_map { key: "a" value: "b" })", "12 06 0A 01 61 12 01 62"},
    {"devices.Lighting.Support", R"(type_map { key: "" value: "" })", "12 04 0A 00 12 00"},
    {"devices.Microphone.Support", "supported_polar_patterns {}", "0A 00"},
    // Device support.
    {"devices_support.Device.Support", "is_predefined_profiles_enabled: true", "F0 01 01"},
    {"devices_support.Device.Support", R"(supported_apps: "" supported_apps: "x")", "FA 01 00 FA 01 01 78"},
    {"devices_support.Device.Support", "combo_devices {} disable_fw_update: true", "DA 02 00 E0 02 01"},
    {"devices_support.Device.Support", "capabilities {} driver {}", "42 00 62 00"},
};
// clang-format on

TEST(DeviceSchemaWrittenForm, WritesTheKnownBytesAndReadsThemBack) { ExpectWrittenForms(kDeviceWritten); }

// clang-format off
const std::vector<RewrittenCase> kDeviceRewritten = {
    // Unpacked and mixed forms of packed lists.
    {"backlight.BacklightLevel", "18 01 18 04", "1A 02 01 04"},
    {"backlight.BacklightLevel", "18 01 1A 01 04", "1A 02 01 04"},
    {"illumination_light.Capabilities", "20 0A 20 32 20 64", "22 03 0A 32 64"},
    {"unified_profiles.ActivityData.ParentingRulesData", "10 01 10 02 10 AC 02", "12 04 01 02 AC 02"},
    {"touchpad.ActionAssignment", "18 01 18 16", "1A 02 01 16"},
    // Undeclared and reserved numbers survive and follow the declared fields; so does a declared
    // number that arrives with another wire type.
    {"dfu.UpdateCheckConfig", "10 01 08 01", "08 01 10 01"},
    {"presentation_timers.Alert", "08 05 10 01", "10 01 08 05"},
    {"touchpad.ReportedGestures", "12 01 41 0A 01 61", "0A 01 61 12 01 41"},
    {"haptics.Config", "08 01", "08 01"},
    {"haptics.Config.HapticDeviceConfig", "32 00 30 01", "30 01 32 00"},
    {"backlight.Backlight", "08 01 12 00", "08 01 12 00"},
    {"unified_profiles.StatusData", "28 01", "28 01"},
    // Open enums keep undeclared numbers. The protobuf 3.21 runtime tests a float by its bits, so
    // a negative zero is written back with its sign, while positive zero is left out.
    {"backlight.BacklightLevel", "10 09 1A 01 09", "10 09 1A 01 09"},
    {"touchpad.Settings", "38 23", "38 23"},
    {"microphone.MicrophoneGain", "0D 00 00 00 80", "0D 00 00 00 80"},
    {"microphone.MicrophoneGain", "0D 00 00 00 00", ""},
    // The last oneof member on the wire wins; any non-zero varint is true.
    {"unified_profiles.StatusData", "12 01 61 18 05", "18 05"},
    {"keyboard.KeyboardSettings", "08 02", "08 01"},
    // Map entries: a later entry replaces an earlier one whole; missing parts take defaults.
    {"haptics.Config.HapticDeviceConfig",
     "0A 0E 0A 01 78 12 09 08 01 22 05 0A 01 79 12 00 0A 07 0A 01 78 12 02 18 01", "0A 07 0A 01 78 12 02 18 01"},
    {"haptics.Config.HapticDeviceConfig", "12 03 0A 01 78", "12 05 0A 01 78 10 00"},
    {"unified_profiles.Configuration", "12 07 0A 01 6B 12 02 18 01 12 08 0A 01 6B 12 03 0A 01 61",
     "12 08 0A 01 6B 12 03 0A 01 61"},
    {"illumination_light.LightsCameraPreference", "0A 05 12 03 0A 01 78", "0A 07 0A 00 12 03 0A 01 78"},
    {"illumination_light.LightsCameraPreference", "0A 05 0A 01 61 18 01", "0A 05 0A 01 61 12 00"},
    // Device model and device support records.
    {"devices.Device.Interface.Data", "F8 01 01 F8 01 AC 02", "FA 01 03 01 AC 02"},
    {"devices.Receiver.Enumerate", "08 01 08 03", "0A 02 01 03"},
    {"devices.Receiver.Recovery", "28 01 0A 01 61", "0A 01 61 28 01"},
    {"devices.Receiver.PassKeyEntry", "08 09", "08 09"},
    {"devices.Receiver", "08 01", "08 01"},
    {"devices.Capabilities.SpecialKeys", "08 01 08 AC 02", "0A 03 01 AC 02"},
    {"devices.Capabilities.SpecialKeys", "0A 01 01 08 AC 02", "0A 03 01 AC 02"},
    {"devices.Capabilities", "80 06 01 F8 05 01", "F8 05 01 80 06 01"},
    {"devices.TestCidList", "10 01 10 02", "12 02 01 02"},
    {"devices.DisableKeys", "08 04 08 05", "0A 02 04 05"},
    {"devices.DivertStateRequest", "10 02", "10 01"},
    {"devices.PersistentData", "10 01 18 01 22 00", "10 01 22 00 18 01"},
    {"devices.HostInfo.Platform.Descriptor", "10 01 10 06", "12 02 01 06"},
    {"devices.Lighting.Support", "48 00 48 32 48 64", "4A 03 00 32 64"},
    {"devices.Lighting.Support", "12 06 0A 01 61 12 01 62 12 06 0A 01 61 12 01 63", "12 06 0A 01 61 12 01 63"},
    {"devices.Lighting.Support", "12 03 0A 01 61", "12 05 0A 01 61 12 00"},
    {"devices.Webcam.CropSettings.Kadrell", "20 0F 10 07", "10 07 20 0F"},
    {"devices.Webcam.Capability", "1A 00 22 00", "22 00"},
    {"devices.InputXY", "29 00 00 00 00 00 00 00 00", ""},
    {"devices_support.Device.Support", "A0 01 01 0A 01 61", "0A 01 61 A0 01 01"},
    {"devices_support.Device.Interface", "28 01 08 2A", "08 2A 28 01"},
    {"mouse.Dpi.Table", "08 90 03 08 A0 06", "0A 04 90 03 A0 06"},
    {"mouse.ScrollWheelSettings", "28 01 3A 00", "3A 00 28 01"},
    {"mouse.MouseButtonSwap", "08 02", "08 02"},
    {"mouse.Dpi.Indicator.Led", "12 04 08 01 12 00 12 07 08 01 12 03 1A 01 66", "12 07 08 01 12 03 1A 01 66"},
};
// clang-format on

TEST(DeviceSchemaRewrittenForm, ParsesAndWritesBackTheCanonicalBytes) {
  // The second column of a row is the input and the third is what must be written after parsing
  // it. For BacklightLevel "18 01 18 04", tag 0x18 means field 3 as a varint, so the list arrives
  // as two entries, 1 and 4. The writer packs them: tag 0x1A is field 3 with a length, followed by
  // length 02 and the values 01 04. An empty third column, as for MicrophoneGain "0D 00 00 00 00",
  // means that the value read equals the default of a field without presence, so nothing is
  // written. Equal columns mean the bytes must pass through unchanged.
  ExpectRewrittenForms(kDeviceRewritten);
}

// Invalid UTF-8 in a string field, a nested record's string or a map key.
const std::vector<RejectedTextCase> kRejected = {
    {"microphone.Device", "1A 01 FF"},
    {"microphone.MauvelVoice", "0A 03 0A 01 FF"},
    {"illumination_light.LightsCameraPreference", "0A 05 0A 01 FF 12 00"},
    {"dfu.Info", "32 01 FF"},
    {"haptics.HapticSettings", "12 05 0A 01 FF 12 00"},
    {"haptics.Config.HapticDeviceConfig", "22 01 C3"},
    {"unified_profiles.ConditionalData", "0A 03 0A 01 FF"},
    {"touchpad.ReportedGestures", "0A 01 FF"},
    {"presentation_timers.DeviceTimerSettings", "0A 01 FF"},
    {"crown.CrownPressEvent", "0A 01 FF"},
    {"mouse.Settings", "2A 01 FF"},
    {"devices.Device.Info", "0A 01 FF"},
    {"devices.TulvexControl", "0A 01 FF"},
    {"devices.Receiver.PassKeyDisplay", "1A 01 FF"},
    {"devices.Receiver.PairingState", "2A 01 FF"},
    {"devices.Webcam.CameraPreset", "0A 01 FF"},
    {"devices.Resource", "22 01 FF"},
    {"devices.Lighting.Support", "12 05 0A 00 12 01 FF"},
    {"devices_support.Devices", "0A 03 0A 01 FF"},
};

// Proto3 string fields must hold valid UTF-8, and the C++ parser checks this while it reads, also
// inside nested records. In MauvelVoice "0A 03 0A 01 FF", the outer field 1 is a record of 3
// bytes, whose own field 1 is a string of one byte, FF. That byte cannot occur in UTF-8 at all.
// The C3 in the HapticDeviceConfig row is different: it may open a two-byte character, but the
// string ends straight after it, so the sequence is incomplete. The Lighting row has a valid empty
// key and puts the bad byte in the map value.
TEST(DeviceSchemaRejectedForm, InvalidTextFailsTheWholeParse) {
  // The lengths in a row must add up, because a cut-off record fails to parse as well and would
  // tell nothing about the text check. In "12 05 0A 01 FF 12 00" the map entry has 5 bytes: key
  // tag, key length 1, the bad byte, value tag and value length 0. With 06 as its length the parse
  // would fail for want of a byte, whatever the key held. Each row in the table also has exactly
  // one byte above 0x7F, the bad one; a field whose tag itself needs such a byte has its own test
  // below.
  ExpectInvalidTextRejected(kRejected);
}

// The map's tag has two bytes, the first above 0x7F, so this case names its valid control itself.
TEST(DeviceSchemaRejectedForm, InvalidMapKeyBehindATwoByteTag) {
  // The full type name, package included, is needed here, whereas the table rows begin at
  // "devices." or a similar part. One record serves both parses: ParseFromString clears the
  // message before it reads, so whatever the failed parse leaves behind does not reach the second
  // one.
  auto info = protocol_testing::NewMessage("norv.protocol.devices.Device.Info");
  // The tag is the varint A2 05: 0x22 + (5 << 7) = 674, which is field 84 (674 >> 3) with wire
  // type 2, a length-delimited value. The same tag opens the configurations row of the written
  // table. The entry then has 5 bytes: key tag 0A, length 01, the key byte FF, value tag 12 and
  // length 00. A false result also depends on the field being declared as a map with a string key,
  // since an unknown field's bytes are kept without any text check. EXPECT_FALSE lets the test go
  // on to the control below even when this check fails.
  EXPECT_FALSE(info->ParseFromString(FromHex("A2 05 05 0A 01 FF 12 00")));
  // The control differs from the line above in one byte, the key, which is now 61, the letter "a".
  // Tag, lengths and the empty value stay the same, so success here shows that the structure is
  // sound and that the rejection above comes from the key's text. When one of the two byte strings
  // is changed, the other has to change with it, otherwise the pair no longer isolates that single
  // cause. An empty value is enough, because a length of 0 is a valid record with its fields at
  // their defaults.
  EXPECT_TRUE(info->ParseFromString(FromHex("A2 05 05 0A 01 61 12 00")));
}

}  // namespace

/*
 * Supplies the path texts that senders and receivers of device messages have to agree on, with no
 * function here to fill or match them. A constant without a placeholder is usable as it stands;
 * one with "%s" has to go through a printf-style call first, which needs c_str() on both the
 * constant and the id. The first "Id" in a constant's name marks where the placeholder stands.
 * Some fixed paths have the same shape as a filled template, so an id equal to a fixed word can
 * produce another constant's text. Since copies differ between source files, compare by content
 * and not by address.
 */
#pragma once
// Route texts of the device API, the router's broadcast path and the crash-reporting routes.
//
// Each route is a separate global constant: every translation unit that includes this header
// holds its own copy, built from the literal during static initialization and destroyed after
// main returns. The constants never change, so any thread may read them without a lock. A "%s"
// segment is a printf-style placeholder for one string argument (a device or receiver id).
// The texts are part of the device API and are kept letter for letter, misspellings included
// ("fn_iversion", "operatating_range").

#include <string>

namespace norv::device_api {

// "/devices/..."
const std::string kDevicesList = "/devices/list";
const std::string kDevicesHostChanged = "/devices/host_changed";
// The template is 16 characters long, and filling it replaces the two characters of "%s": the id
// "dev1" gives "/devices/dev1/list", 18 characters, so a C buffer needs 19 bytes with the
// terminator. The id "ever_connected" would give exactly the text of kDevicesEverConnectedList, so
// a matcher has to try that fixed path before this pattern.
const std::string kDevicesIdList = "/devices/%s/list";
// Two fixed paths also fit this pattern: "model" in place of the id gives kDevicesModelInfo, and
// "support" gives kDevicesSupportInfo. Code that reads the second segment as an id must rule out
// both words first.
const std::string kDevicesIdInfo = "/devices/%s/info";
const std::string kDevicesIdInterfaceList = "/devices/%s/interface/list";
const std::string kDevicesMap = "/devices/map";
// In this path and the other "/devices/state/..." ones, "state" stands where the templates have
// their id. Code that takes the second segment of a "/devices/" path as an id would read it as a
// device called "state".
const std::string kDevicesStateChanged = "/devices/state/changed";
const std::string kDevicesStateActivated = "/devices/state/activated";
const std::string kDevicesStateDeactivated = "/devices/state/deactivated";
const std::string kDevicesStateHovaTrenCacheUpdated = "/devices/state/hova_tren_cache_updated";
const std::string kDevicesEverConnectedList = "/devices/ever_connected/list";
const std::string kDevicesEverConnectedClear = "/devices/ever_connected/clear";
const std::string kDevicesBtReport = "/devices/bt_report";
// The discovery templates have four segments, and the last word alone does not identify a route:
// "status" and "changed" also end the locking templates. The third segment has to be compared as
// well.
const std::string kDevicesIdDiscoveryAdvertised = "/devices/%s/discovery/advertised";
const std::string kDevicesIdDiscoveryRecovery = "/devices/%s/discovery/recovery";
const std::string kDevicesIdDiscoveryStatus = "/devices/%s/discovery/status";
const std::string kDevicesIdDiscoveryChanged = "/devices/%s/discovery/changed";
const std::string kDevicesIdLockingStatus = "/devices/%s/locking/status";
const std::string kDevicesIdLockingChanged = "/devices/%s/locking/changed";
// This text is the beginning of the cancel, changed and passkey templates below it. A prefix test
// would therefore accept "/devices/dev1/pair/cancel" as a pair request; match the whole path, or
// try the longer routes first.
const std::string kDevicesIdPair = "/devices/%s/pair";
const std::string kDevicesIdPairCancel = "/devices/%s/pair/cancel";
const std::string kDevicesIdPairChanged = "/devices/%s/pair/changed";
// The passkey routes go one level deeper than the other pair routes, to five segments. A parser
// that stops after four sees the same text, "/devices/dev1/pair/passkey", for both displayed and
// entry.
const std::string kDevicesIdPairPasskeyDisplayed = "/devices/%s/pair/passkey/displayed";
const std::string kDevicesIdPairPasskeyEntry = "/devices/%s/pair/passkey/entry";
// The last segment ends in the letters "pair", so a comparison of path endings needs the leading
// slash: "/pair" does not match "/unpair", while "pair" matches both.
const std::string kDevicesIdUnpair = "/devices/%s/unpair";
// Plural and without an id, unlike kDevicesIdResource, which is singular and takes one. It is also
// the beginning of the four slot and gesture paths that follow, so an exact match is needed to
// tell the list from its parts.
const std::string kDevicesResources = "/devices/resources";
const std::string kDevicesResourcesRacSlots = "/devices/resources/rac_slots";
const std::string kDevicesResourcesDefaultSlots = "/devices/resources/default_slots";
const std::string kDevicesResourcesDynamicSlots = "/devices/resources/dynamic_slots";
const std::string kDevicesResourcesDefaultGestures = "/devices/resources/default_gestures";
const std::string kDevicesIdBlockers = "/devices/%s/blockers";
// The segment is the singular "blocker" here and the plural "blockers" in the template above. The
// resolve path therefore cannot be built by appending "/resolve" to kDevicesIdBlockers.
const std::string kDevicesIdBlockerResolve = "/devices/%s/blocker/resolve";
const std::string kDevicesModelInfo = "/devices/model/info";
const std::string kDevicesSupportInfo = "/devices/support/info";
const std::string kDevicesIdDefaults = "/devices/%s/defaults";
const std::string kDevicesIdPersistentData = "/devices/%s/persistent_data";
const std::string kDevicesDriverInfo = "/devices/driver_info";
const std::string kDevicesIdHiddenSlots = "/devices/%s/hidden_slots";
const std::string kDevicesIdMaskedZones = "/devices/%s/masked_zones";
// "hidden_slots" ends in the same letters, and the "/devices/resources/..." paths have endings
// such as "default_slots". Compare the full third segment, slash included, to keep them apart.
const std::string kDevicesIdSlots = "/devices/%s/slots";
const std::string kDevicesIdResource = "/devices/%s/resource";
const std::string kDevicesWheelModeShift = "/devices/wheel_mode_shift";
const std::string kDevicesIdWheelSettings = "/devices/%s/wheel_settings";
const std::string kDevicesIdPedalSettings = "/devices/%s/pedal_settings";
const std::string kDevicesIdWheelShifterEnabled = "/devices/%s/wheel_shifter_enabled";
const std::string kDevicesIdWheelPedalsEnabled = "/devices/%s/wheel_pedals_enabled";
const std::string kDevicesIdWheelPowerEnabled = "/devices/%s/wheel_power_enabled";
const std::string kDevicesPreferencesChanged = "/devices/preferences/changed";
const std::string kDevicesIdFnInversion = "/devices/%s/fn_inversion";
// The template above is a plain character prefix of this one, with no slash between them. Cutting
// at the length of kDevicesIdFnInversion would send "/devices/dev1/fn_inversion_2" to the wrong
// route, so the end of the segment has to be checked.
const std::string kDevicesIdFnInversion2 = "/devices/%s/fn_inversion_2";
const std::string kDevicesFnInversionNotify = "/devices/fn_inversion/notify";
// A handler registered for everything under "/devices/fn_inversion/" receives
// kDevicesFnInversionNotify but not this path, because the second segment is spelled differently.
// Both ends of the connection must use the same letters or the message finds no route.
const std::string kDevicesFnIversionNotifyAgent = "/devices/fn_iversion/notify_agent";
const std::string kDevicesHovaTren = "/devices/hova_tren";
// Three paths share the word: "/devices/hova_tren" without an id, this one with an id, and the
// "/change" path one level below. For the id "dev1" the last two are "/devices/dev1/hova_tren" and
// "/devices/dev1/hova_tren/change", so the number of segments decides between them.
const std::string kDevicesIdHovaTren = "/devices/%s/hova_tren";
const std::string kDevicesIdHovaTrenChange = "/devices/%s/hova_tren/change";
const std::string kDevicesIdChangeChannel = "/devices/%s/change_channel";
const std::string kDevicesUnknownConnected = "/devices/unknown/connected";
const std::string kDevicesIdTouchpadSettingsConfigure = "/devices/%s/touchpad_settings/configure";
const std::string kDevicesIdTouchpadGestureReporting = "/devices/%s/touchpad/gesture_reporting";
// "gesture_report" is the start of "gesture_reporting" in the template above. A prefix test for
// this route would also take the other one, so the match must reach the end of the path.
const std::string kDevicesIdTouchpadGestureReport = "/devices/%s/touchpad/gesture_report";
const std::string kDevicesIdBrightness = "/devices/%s/brightness";
const std::string kDevicesIdBrightnessChanged = "/devices/%s/brightness_changed";
const std::string kDevicesIdKeepAlive = "/devices/%s/keep_alive";
const std::string kDevicesIdTerminateKeepAlive = "/devices/%s/terminate_keep_alive";
const std::string kDevicesQuarantineNotification = "/devices/quarantine_notification";
const std::string kDevicesIdChangeOwner = "/devices/%s/change_owner";
// The same last word as the template above, but without an id segment. Formatting this constant
// with an id leaves the text unchanged, because printf-style calls ignore surplus arguments, so
// choosing the wrong one of the two drops the id silently.
const std::string kDevicesChangeOwner = "/devices/change_owner";
const std::string kDevicesSpecialKeysDivertStateConfigure = "/devices/special_keys_divert_state/configure";
// Here the word comes last, after the id; in kDevicesSpecialKeysDivertStateConfigure above it
// stands in the id's position and "configure" follows. Splitting both paths by position yields
// different meanings for segment two.
const std::string kDevicesIdSpecialKeysDivertState = "/devices/%s/special_keys_divert_state";
const std::string kDevicesPemrickDeviceArrival = "/devices/pemrick/device_arrival";
const std::string kDevicesPemrickDeviceRemoval = "/devices/pemrick/device_removal";
const std::string kDevicesPemrickDeviceConnect = "/devices/pemrick/device_connect";
const std::string kDevicesPemrickDeviceDisconnect = "/devices/pemrick/device_disconnect";
// The added "raw" segment puts this path on a different level from kDevicesPemrickDeviceArrival. A
// subscriber to the exact shorter path does not match the raw one, while a prefix such as
// "/devices/pemrick/" covers both.
const std::string kDevicesPemrickRawDeviceArrival = "/devices/pemrick/raw/device_arrival";
const std::string kDevicesPemrickRawDeviceRemoval = "/devices/pemrick/raw/device_removal";

// "/test/..."
const std::string kTestDevicesIdKeysInfo = "/test/devices/%s/keys_info";
// With "/test" in front, the id moves to the third segment: "/test/devices/dev1/keys_state". Code
// that extracts the second segment, as for "/devices/...", would get the word "devices" here.
const std::string kTestDevicesIdKeysState = "/test/devices/%s/keys_state";
const std::string kTestDevicesIdFailure = "/test/devices/%s/failure";
const std::string kTestDevicesIdDeadlock = "/test/devices/%s/deadlock";
const std::string kTestDevicesIdControlList = "/test/devices/%s/control_list";
// "watchdog" occupies the position of the id in the other test templates. None of them ends in
// "report", so an exact match against the templates does not confuse this path with a device.
const std::string kTestDevicesWatchdogReport = "/test/devices/watchdog/report";

// "/scrollwheel/..."
const std::string kScrollwheelIdParams = "/scrollwheel/%s/params";
const std::string kScrollwheelIdRatchetChange = "/scrollwheel/%s/ratchet_change";

// "/gesture/..."
const std::string kGestureConfigure = "/gesture/configure";
// The id sits between the two words of the shared path above, so this route has three segments
// against two. Neither text is a prefix of the other, and an id cannot be added to
// kGestureConfigure by appending it.
const std::string kGestureIdConfigure = "/gesture/%s/configure";

// "/touchpad_gesture/..."
const std::string kTouchpadGestureConfigure = "/touchpad_gesture/configure";
const std::string kTouchpadGestureIdConfigure = "/touchpad_gesture/%s/configure";

// "/presentation_timers/..."
const std::string kPresentationTimersConfigure = "/presentation_timers/configure";
const std::string kPresentationTimersTimerSettings = "/presentation_timers/timer_settings";

// "/presenter/..."
const std::string kPresenterVibrate = "/presenter/vibrate";
// "presenter" occurs twice once the path is filled, as in "/presenter/dev1/presenter_settings".
// Searching for the first occurrence of the word finds the leading segment, not the one that names
// the operation.
const std::string kPresenterIdPresenterSettings = "/presenter/%s/presenter_settings";
const std::string kPresenterIdVibrate = "/presenter/%s/vibrate";
// The path has no slot for an id, unlike the settings template, so its text is the same whichever
// device is concerned.
const std::string kPresenterPresenterSettingsChanged = "/presenter/presenter_settings_changed";

// "/webcams/..."
const std::string kWebcamsInConfigurationDevices = "/webcams/in_configuration_devices";
const std::string kWebcamsInConfigurationDevicesChanged = "/webcams/in_configuration_devices_changed";

// "/haptics/..."
const std::string kHapticsTriggerWaveformExecute = "/haptics/trigger_waveform_execute";
const std::string kHapticsTriggerHapticWaveformInfo = "/haptics/trigger_haptic_waveform_info";
const std::string kHapticsIdConfig = "/haptics/%s/config";
const std::string kHapticsIdProperties = "/haptics/%s/properties";
const std::string kHapticsIdStatus = "/haptics/%s/status";
const std::string kHapticsIdPlayWaveform = "/haptics/%s/play_waveform";
const std::string kHapticsIdStopWaveform = "/haptics/%s/stop_waveform";
const std::string kHapticsIdGetPlayingWaveform = "/haptics/%s/get_playing_waveform";
const std::string kHapticsIdStartBreathingExercise = "/haptics/%s/start_breathing_exercise";
const std::string kHapticsIdStopBreathingExercise = "/haptics/%s/stop_breathing_exercise";
// kHapticsIdStatus is a character prefix of this template. Testing for "/haptics/dev1/status" at
// the start of a path would accept this one as well.
const std::string kHapticsIdStatusChanged = "/haptics/%s/status_changed";
const std::string kHapticsEvent = "/haptics/event";
// "waveform" takes the id's position, but no haptics template ends in "/event", so no id makes a
// filled template equal to this text. Adding a "/haptics/%s/event" template would end that: the id
// "waveform" would then produce this path.
const std::string kHapticsWaveformEvent = "/haptics/waveform/event";
const std::string kHapticsIdEventSources = "/haptics/%s/event_sources";

// "/input/..."
const std::string kInputEvent = "/input/event";
const std::string kInputMr = "/input/mr";
const std::string kInputMstateChanged = "/input/mstate/changed";
const std::string kInputButtonMap = "/input/button_map";
// "mstate" is the last segment here and the second one in kInputMstateChanged. A search for the
// word anywhere in the path therefore does not distinguish the two routes.
const std::string kInputIdMstate = "/input/%s/mstate";

// "/onboard_profiles/..."
const std::string kOnboardProfilesIdProfiles = "/onboard_profiles/%s/profiles";
// Differs from the template above by one final letter, "profile" against "profiles". A prefix test
// for the singular would accept the plural, so the comparison has to include the length.
const std::string kOnboardProfilesIdProfile = "/onboard_profiles/%s/profile";
const std::string kOnboardProfilesIdOnboardMode = "/onboard_profiles/%s/onboard_mode";
const std::string kOnboardProfilesIdActiveProfile = "/onboard_profiles/%s/active_profile";
// The single placeholder is taken by the id, and the path has no further slot to say which profile
// is concerned. The same holds for the disable, restore and edit templates below.
const std::string kOnboardProfilesIdEnableProfile = "/onboard_profiles/%s/enable_profile";
const std::string kOnboardProfilesIdDisableProfile = "/onboard_profiles/%s/disable_profile";
const std::string kOnboardProfilesIdRestoreDefaults = "/onboard_profiles/%s/restore_defaults";
const std::string kOnboardProfilesIdRestoreDefaultProfile = "/onboard_profiles/%s/restore_default_profile";
const std::string kOnboardProfilesIdEditProfile = "/onboard_profiles/%s/edit_profile";

// "/dfu/..."
const std::string kDfuIdCheck = "/dfu/%s/check";
const std::string kDfuUpdateAvailable = "/dfu/update/available";
const std::string kDfuConfigUpdate = "/dfu/config/update";
const std::string kDfuConfigDownload = "/dfu/config/download";
const std::string kDfuIdInfo = "/dfu/%s/info";
// The id "config" turns this template into the text of kDfuConfigDownload. When both are matched,
// the fixed path has to be tried first or it is taken for a download for a device named "config".
const std::string kDfuIdDownload = "/dfu/%s/download";
const std::string kDfuIdStart = "/dfu/%s/start";
const std::string kDfuIdUpdateProgress = "/dfu/%s/update_progress";
const std::string kDfuIdRebootDevice = "/dfu/%s/reboot_device";
const std::string kDfuIdCancel = "/dfu/%s/cancel";
const std::string kDfuUpdateResult = "/dfu/update_result";
// The path above carries the same last word without an id. The two differ in segment count, two
// against three, so a handler for one does not receive messages sent to the other under exact
// matching.
const std::string kDfuIdUpdateResult = "/dfu/%s/update_result";
const std::string kDfuIdAllEvents = "/dfu/%s/all_events";
const std::string kDfuIdReset = "/dfu/%s/reset";

// "/lighting/..."
const std::string kLightingIdState = "/lighting/%s/state";
const std::string kLightingIdMode = "/lighting/%s/mode";
// One level below kLightingIdMode, which is its prefix. Checking "/lighting/dev1/mode" as a prefix
// would swallow the wake route.
const std::string kLightingIdModeWake = "/lighting/%s/mode/wake";
const std::string kLightingIdBrightness = "/lighting/%s/brightness";
const std::string kLightingIdPowerSaving = "/lighting/%s/power_saving";
const std::string kLightingIdLowBattery = "/lighting/%s/low_battery";
const std::string kLightingIdLowBatteryDismiss = "/lighting/%s/low_battery/dismiss";
const std::string kLightingIdCustomEffectSave = "/lighting/%s/custom/effect/save";
// The plural "effects" is itself the last segment, while saving goes through the singular
// "custom/effect/save". Replacing one by the other produces a path that is not among these
// constants.
const std::string kLightingIdCustomEffects = "/lighting/%s/custom/effects";
const std::string kLightingIdFirmwareEffects = "/lighting/%s/firmware/effects";
const std::string kLightingIdFirmwareBatteryWarning = "/lighting/%s/firmware/battery/warning";
const std::string kLightingIdFirmwareBootup = "/lighting/%s/firmware/bootup";
// Ends in "/brightness" just as kLightingIdBrightness does, so even a suffix test with the slash
// matches both. The "firmware" segment before it is what separates them.
const std::string kLightingIdFirmwareBrightness = "/lighting/%s/firmware/brightness";
const std::string kLightingIdFirmwareCycleBrightness = "/lighting/%s/firmware/cycle_brightness";
const std::string kLightingIdFirmwareIndicator = "/lighting/%s/firmware/indicator";

// "/crown/..."
const std::string kCrownIdMode = "/crown/%s/mode";
const std::string kCrownIdModeChange = "/crown/%s/mode_change";

// "/mouse/..."
const std::string kMouseIdInfo = "/mouse/%s/info";
const std::string kMouseIdPointerSpeed = "/mouse/%s/pointer_speed";
const std::string kMouseIdAngleSnapping = "/mouse/%s/angle_snapping";
const std::string kMouseIdDpiAlwaysOn = "/mouse/%s/dpi_always_on";
const std::string kMouseIdDpiLightingRefresh = "/mouse/%s/dpi_lighting_refresh";
const std::string kMouseIdModeStatus = "/mouse/%s/mode_status";
const std::string kMouseIdDpiShift = "/mouse/%s/dpi_shift";
const std::string kMouseIdPrecisionMode = "/mouse/%s/precision_mode";
const std::string kMouseSwap = "/mouse/swap";
// "global" stands in the id position, yet no mouse template ends in "/swap", so this fixed path
// cannot be produced from an id. It has one segment more than kMouseSwap.
const std::string kMouseGlobalSwap = "/mouse/global/swap";
const std::string kMouseIdHybridEngine = "/mouse/%s/hybrid_engine";

// "/keyboard/..."
const std::string kKeyboardIdKeyboardOslayout = "/keyboard/%s/keyboard_oslayout";
const std::string kKeyboardLockKeyPressed = "/keyboard/lock_key_pressed";

// "/surface_tuning/..."
const std::string kSurfaceTuningIdSurfaces = "/surface_tuning/%s/surfaces";
// A proper prefix of the "surfaces" template above. For the id "dev1",
// "/surface_tuning/dev1/surface" and "/surface_tuning/dev1/surfaces" are equal up to the last
// character.
const std::string kSurfaceTuningIdSurface = "/surface_tuning/%s/surface";
const std::string kSurfaceTuningIdActive = "/surface_tuning/%s/active";
const std::string kSurfaceTuningIdStart = "/surface_tuning/%s/start";
const std::string kSurfaceTuningIdAbort = "/surface_tuning/%s/abort";
const std::string kSurfaceTuningIdEvent = "/surface_tuning/%s/event";
const std::string kSurfaceTuningIdSave = "/surface_tuning/%s/save";

// "/disable_keys/..."
const std::string kDisableKeysIdCapabilities = "/disable_keys/%s/capabilities";
const std::string kDisableKeysIdState = "/disable_keys/%s/state";

// "/battery/..."
const std::string kBatteryWarning = "/battery/warning";
const std::string kBatteryStateChanged = "/battery/state/changed";
const std::string kBatteryIdWarning = "/battery/%s/warning";
const std::string kBatteryIdState = "/battery/%s/state";
// kBatteryStateChanged has the same two closing words but no id, which makes three segments
// against four here. Dropping the id from this path gives precisely that other constant.
const std::string kBatteryIdStateChanged = "/battery/%s/state/changed";
const std::string kBatteryIdLighting = "/battery/%s/lighting";
const std::string kBatteryIdPowerConsumptionChanged = "/battery/%s/power_consumption/changed";
const std::string kBatteryIdSleepTimer = "/battery/%s/sleep_timer";
// The state template is a prefix of this text as well as of the "/state/changed" one. Requiring a
// slash or the end of the path after "state" excludes this route, but only requiring the end
// excludes both.
const std::string kBatteryIdStateOverride = "/battery/%s/state_override";

// "/low_battery/..."
const std::string kLowBatteryNotify = "/low_battery/notify";
const std::string kLowBatteryRule = "/low_battery/rule";

// "/audio/..."
const std::string kAudioIdVolumeNotifications = "/audio/%s/volume_notifications";
const std::string kAudioIdMuteNotification = "/audio/%s/mute_notification";
const std::string kAudioIdSidetone = "/audio/%s/sidetone";
const std::string kAudioIdOnboard = "/audio/%s/onboard";
const std::string kAudioIdHardwareNoiseReduction = "/audio/%s/hardware_noise_reduction";
const std::string kAudioIdFixTarvelloMicDefaults = "/audio/%s/fix_tarvello_mic_defaults";
const std::string kAudioIdVolume = "/audio/%s/volume";
// "/microphone/%s/mute" has the same tail, so the first segment must take part in the comparison.
// "/mic_mute_toggle" below is a different last segment and does not match "/mute".
const std::string kAudioIdMute = "/audio/%s/mute";
const std::string kAudioIdMicMuteToggle = "/audio/%s/mic_mute_toggle";

// "/microphone/..."
const std::string kMicrophonePolarPatternChanged = "/microphone/polar_pattern/changed";
const std::string kMicrophoneModeChanged = "/microphone/mode/changed";
const std::string kMicrophoneIdMode = "/microphone/%s/mode";
const std::string kMicrophoneIdPolarPattern = "/microphone/%s/polar_pattern";
const std::string kMicrophoneIdVolume = "/microphone/%s/volume";
const std::string kMicrophoneIdMute = "/microphone/%s/mute";

// "/uvc/..."
const std::string kUvcIdCapabilities = "/uvc/%s/capabilities";
const std::string kUvcIdCameraSettings = "/uvc/%s/camera/settings";
const std::string kUvcIdVideoSettings = "/uvc/%s/video/settings";
const std::string kUvcIdGlobalSettings = "/uvc/%s/global/settings";
const std::string kUvcIdCropSettings = "/uvc/%s/crop/settings";
// Reading the crop settings has a path of its own, with "get_settings" as its last segment,
// whereas the template above ends in "settings". The slash before the word is needed to tell these
// endings apart.
const std::string kUvcIdCropGetSettings = "/uvc/%s/crop/get_settings";
const std::string kUvcIdFocusSettings = "/uvc/%s/focus/settings";
// Prefix of two further templates, one with a slash ("kadrell/hidreport") and one without
// ("kadrell_working_status"). A test that only looks for a segment boundary still lets the first
// of them through.
const std::string kUvcIdKadrell = "/uvc/%s/kadrell";
const std::string kUvcIdShowmodeSettings = "/uvc/%s/showmode/settings";
const std::string kUvcShowmodeNotification = "/uvc/showmode/notification";
// Underscore, not slash: "showmode_overlay" is one segment, so this path is not below
// "/uvc/showmode/" and a prefix match on that text does not reach it.
const std::string kUvcShowmodeOverlayNotification = "/uvc/showmode_overlay/notification";
const std::string kUvcIdShowmodeHidreport = "/uvc/%s/showmode/hidreport";
const std::string kUvcIdMicrophoneSettings = "/uvc/%s/microphone/settings";
const std::string kUvcIdOrientation = "/uvc/%s/orientation";
const std::string kUvcIdKadrellHidreport = "/uvc/%s/kadrell/hidreport";
const std::string kUvcIdCheckConnectFailure = "/uvc/%s/check_connect_failure";
const std::string kUvcIdPreviewResolutions = "/uvc/%s/preview_resolutions";
const std::string kUvcIdMicrophoneEnable = "/uvc/%s/microphone/enable";
const std::string kUvcIdFactoryReset = "/uvc/%s/factory_reset";
const std::string kUvcIdStreamStarted = "/uvc/%s/stream_started";
const std::string kUvcIdStreamingStatus = "/uvc/%s/streaming_status";
const std::string kUvcIdKadrellWorkingStatus = "/uvc/%s/kadrell_working_status";

// "/charge_pad/..."
const std::string kChargePadChargingEnable = "/charge_pad/charging/enable";
// Five fixed segments with no placeholder, so the path does not say which charge pad or paired
// device is concerned.
const std::string kChargePadOsdPairedDeviceBatteryLow = "/charge_pad/osd/paired_device/battery/low";
const std::string kChargePadIdPairingDisconnect = "/charge_pad/%s/pairing_disconnect";
const std::string kChargePadIdPairedDevice = "/charge_pad/%s/paired_device";
const std::string kChargePadIdChargeControl = "/charge_pad/%s/charge_control";

// "/hosts_info/..."
const std::string kHostsInfoIdCurrent = "/hosts_info/%s/current";
const std::string kHostsInfoIdHostsNames = "/hosts_info/%s/hosts_names";
const std::string kHostsInfoIdBle = "/hosts_info/%s/ble";
const std::string kHostsInfoIdRemove = "/hosts_info/%s/remove";
const std::string kHostsInfoIdKeyboardlayout = "/hosts_info/%s/keyboardlayout";

// "/rpm_indicator/..."
const std::string kRpmIndicatorIdCapabilities = "/rpm_indicator/%s/capabilities";
const std::string kRpmIndicatorIdModeList = "/rpm_indicator/%s/mode_list";
// The beginning of the "mode_list" template above, which means that a prefix comparison would also
// accept the request for the list.
const std::string kRpmIndicatorIdMode = "/rpm_indicator/%s/mode";
const std::string kRpmIndicatorIdLeds = "/rpm_indicator/%s/leds";
const std::string kRpmIndicatorIdRpm = "/rpm_indicator/%s/rpm";

// "/force_feedback/..."
const std::string kForceFeedbackIdAperture = "/force_feedback/%s/aperture";
const std::string kForceFeedbackIdOperatatingRange = "/force_feedback/%s/operatating_range";

// "/backlight/..."
const std::string kBacklightIdState = "/backlight/%s/state";
const std::string kBacklightIdStateChanged = "/backlight/%s/state_changed";
const std::string kBacklightIdInfoChanged = "/backlight/%s/info_changed";
const std::string kBacklightIdPowerSave = "/backlight/%s/power_save";
const std::string kBacklightIdPowerSaveChanged = "/backlight/%s/power_save_changed";
// The counterpart of kBacklightIdInfoChanged without an id. The word "info_changed" is the second
// segment here and the third one there.
const std::string kBacklightInfoChanged = "/backlight/info_changed";
const std::string kBacklightIdBacklightEffect = "/backlight/%s/backlight_effect";
const std::string kBacklightIdBacklightEffectChanged = "/backlight/%s/backlight_effect_changed";
const std::string kBacklightIdBacklightLevel = "/backlight/%s/backlight_level";
const std::string kBacklightIdBacklightLevelChanged = "/backlight/%s/backlight_level_changed";
const std::string kBacklightIdBacklightDuration = "/backlight/%s/backlight_duration";
const std::string kBacklightIdBacklightDurationChanged = "/backlight/%s/backlight_duration_changed";
// The text ends with "_for" and no second placeholder follows, so one argument fills it
// completely. A value appended after it would give a path that an exact match no longer
// recognizes.
const std::string kBacklightIdBacklight1983SettingsFor = "/backlight/%s/backlight_1983_settings_for";

// "/illumination_light/..."
const std::string kIlluminationLightIdLightSettings = "/illumination_light/%s/light_settings";
const std::string kIlluminationLightLightSettingsChanged = "/illumination_light/light_settings_changed";
// Only the first "Id" of the name stands for the placeholder. The closing "Id" comes from the
// literal text "selected_camera_id", so the template takes one argument and not two.
const std::string kIlluminationLightIdSelectedCameraId = "/illumination_light/%s/selected_camera_id";
const std::string kIlluminationLightIdColorRange = "/illumination_light/%s/color_range";
const std::string kIlluminationLightIdColorRangeChanged = "/illumination_light/%s/color_range_changed";

// "/gestures/..."
const std::string kGesturesIdOutput = "/gestures/%s/output";
const std::string kGesturesIdIntervalBeforeInertiaStop = "/gestures/%s/interval_before_inertia_stop";

// "/radial_menu/..."
const std::string kRadialMenuShow = "/radial_menu/show";
const std::string kRadialMenuEvent = "/radial_menu/event";

// "/software_events/..."
const std::string kSoftwareEventsShortcutRegisterAllowed = "/software_events/shortcut/register/allowed";
const std::string kSoftwareEventsShortcutRegisterAllowedStatus =
    "/software_events/shortcut/register/allowed/status";
const std::string kSoftwareEventsTryMacro = "/software_events/try_macro";
// Continues kSoftwareEventsTryMacro by two segments. The shorter path has to be matched exactly,
// otherwise the trigger event would end in its handler.
const std::string kSoftwareEventsTryMacroTriggerEvent = "/software_events/try_macro/trigger/event";
const std::string kSoftwareEventsQorinTriggerEvent = "/software_events/qorin/trigger/event";

// "/lux_report/..."
const std::string kLuxReportIdCapabilities = "/lux_report/%s/capabilities";
const std::string kLuxReportIdRequestLightMeasurement = "/lux_report/%s/request/light_measurement";
const std::string kLuxReportIdLightMeasurementChanged = "/lux_report/%s/light_measurement/changed";

// "/coupled_hova_tren/..."
const std::string kCoupledHovaTrenIdCoupledSwitchLinkDevice =
    "/coupled_hova_tren/%s/coupled_switch_link_device";
const std::string kCoupledHovaTrenIdCompatibleDevices = "/coupled_hova_tren/%s/compatible_devices";
const std::string kCoupledHovaTrenIdFollowCookies = "/coupled_hova_tren/%s/follow_cookies";
const std::string kCoupledHovaTrenIdFollowChangeHost = "/coupled_hova_tren/%s/follow_change_host";
// Without an id, and with "add_pending_device" in the position where the templates above have
// theirs. It has two segments, so no filled template, which has three, can equal it.
const std::string kCoupledHovaTrenAddPendingDevice = "/coupled_hova_tren/add_pending_device";

// Routes ending in "/configure", each under a first segment of its own
const std::string kMouseSettingsConfigure = "/mouse_settings/configure";
// The first segment merely begins with the letters "mouse" and does not belong to the "/mouse/..."
// routes. A prefix test for that group has to include the slash after "mouse", or it also takes in
// these "configure" paths.
const std::string kMouseScrollWheelSettingsConfigure = "/mouse_scroll_wheel_settings/configure";
const std::string kMouseThumbWheelSettingsConfigure = "/mouse_thumb_wheel_settings/configure";
const std::string kWenmarCrownSettingsConfigure = "/wenmar_crown_settings/configure";
const std::string kKeyboardSettingsConfigure = "/keyboard_settings/configure";
const std::string kBacklightSettingsConfigure = "/backlight_settings/configure";
const std::string kMousePrecisionModeConfigure = "/mouse_precision_mode/configure";
const std::string kDisableKeysCapabilitiesConfigure = "/disable_keys_capabilities/configure";
// "disable_keys_settings" and "disable_keys_capabilities" are first segments in their own right.
// The routes with an id put a slash after "disable_keys", and the same words are not
// interchangeable between the two forms.
const std::string kDisableKeysSettingsConfigure = "/disable_keys_settings/configure";
const std::string kIlluminationLightSettingsConfigure = "/illumination_light_settings/configure";
const std::string kBrightnessSettingsConfigure = "/brightness_settings/configure";
const std::string kWebcamVideoSettingsConfigure = "/webcam_video_settings/configure";
const std::string kWebcamCameraSettingsConfigure = "/webcam_camera_settings/configure";
const std::string kWebcamGlobalSettingsConfigure = "/webcam_global_settings/configure";
const std::string kWebcamCropSettingsConfigure = "/webcam_crop_settings/configure";
const std::string kWebcamFocusSettingsConfigure = "/webcam_focus_settings/configure";
const std::string kWebcamMicrophoneSettingsConfigure = "/webcam_microphone_settings/configure";
const std::string kFnInversionSettingsConfigure = "/fn_inversion_settings/configure";
const std::string kTouchpadSettingsConfigure = "/touchpad_settings/configure";
const std::string kPresenterSettingsConfigure = "/presenter_settings/configure";
const std::string kHapticSettingsConfigure = "/haptic_settings/configure";
const std::string kForceSensingSettingsConfigure = "/force_sensing_settings/configure";

// Other routes, each under a first segment of its own
const std::string kReceiversIdUnpair = "/receivers/%s/unpair";
const std::string kResourcesListDepotResources = "/resources/list_depot_resources";
const std::string kThumbwheelIdParams = "/thumbwheel/%s/params";
const std::string kRotivaneIdParams = "/rotivane/%s/params";
const std::string kVirtualThumbwheelIdParams = "/virtual_thumbwheel/%s/params";
// The leading "/api/v1" shifts the operation to the third segment, where a "/devices/..." template
// also has it, but the second segment here is "v1" and not an id.
const std::string kApiV1WheelSettings = "/api/v1/wheel_settings";
const std::string kWebcamSettingsSync = "/webcam_settings/sync";
// Equal to the tail of kDevicesIdTouchpadGestureReporting. Comparing path endings would send
// "/devices/dev1/touchpad/gesture_reporting" here, so the match has to start at the first
// character.
const std::string kTouchpadGestureReporting = "/touchpad/gesture_reporting";
// A path of a single segment, which splitting at slashes leaves without a second part to read. It
// starts with "/input" but is outside "/input/".
const std::string kInputxyEvent = "/inputxy_event";
const std::string kWirelessIdReportRate = "/wireless/%s/report_rate";
const std::string kChangeHostIdHost = "/change_host/%s/host";
const std::string kForceSensingIdFor = "/force_sensing/%s/for";
const std::string kLowLightNotify = "/low_light/notify";
const std::string kWebcamInUse = "/webcam_in_use";

// The router's broadcast path
const std::string kSubscribeEvent = "/subscribe/event";

// Crash reporting
const std::string kCrashReportingStatus = "/crash_reporting/status";
const std::string kCrashReportingUpdaterStatus = "/crash_reporting/updater/status";
// Status and crash paths exist in three forms: directly under "/crash_reporting", under "updater"
// and under "norvvoice". The middle segment is what tells the sources apart, since the last word
// is the same.
const std::string kCrashReportingNorvvoiceStatus = "/crash_reporting/norvvoice/status";
const std::string kCrashReportingManualEvent = "/crash_reporting/manual_event";
const std::string kCrashReportingCrash = "/crash_reporting/crash";
const std::string kCrashReportingUpdaterCrash = "/crash_reporting/updater/crash";
const std::string kCrashReportingNorvvoiceCrash = "/crash_reporting/norvvoice/crash";
// This path and kCrashReportingManualEvent have no "updater" or "norvvoice" form. Inserting such a
// segment, as the crash paths allow, gives a text that is not among these constants.
const std::string kCrashReportingDeadlock = "/crash_reporting/deadlock";

}  // namespace norv::device_api

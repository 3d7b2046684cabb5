#pragma once
// The result codes of the plug-in installer: every plug-in operation returns one of these 32-bit
// signed integers, the application combines them into the result of a run, and that result is
// the program's exit code. No plug-in installer operation throws to report a failure.
//
// They are reached as CCommandSet::RESULT_CODES (CCommandSet derives from PlugInResultCodes).
// Codes marked internal never become the exit code by themselves. Codes below 32 can coincide
// with a sum of plug-in bits; the switch of the run tells which meaning applies: /q and /qnu answer
// plug-in bits alone, /su plug-in bits and SILENT_UPDATE_FAILED_BIT, never a failure's code.

#include <cstdint>

struct PlugInResultCodes {
  enum RESULT_CODES : std::int32_t {
    SUCCESS = 0,
    // The privilege marker "/priv", or the "/" that must follow it, is missing.
    PRIVILEGE_MARKER_MISSING = -1,
    // Internal: the parameters carry no switch.
    NO_SWITCH = 1,
    // No switch, or /i or /ic without a GUID; also an invalid destination of the folder copy.
    INVALID_COMMANDS = 2,
    // Internal: /i or /ic without a GUID.
    NO_GUID = 3,
    // The shell copy of a plug-in folder failed (or its payload is missing); also the upgrade of an
    // installed plug-in when the incoming version could not be read from the payload.
    COPY_FAILED = 8,
    // Deleting a plug-in failed: its name still holds the Adobe extension folder, an Illustrator
    // plug-in file or the Lightroom plug-in folder after the uninstall.
    EXTENSION_DELETE_FAILED = 11,
    // The plug-in folder is missing after the copy.
    PLUGIN_FOLDER_MISSING = 14,
    // Internal: the answer of the plug-in notification operation.
    NOTIFICATION_SENT = 16,
    // The VSTO runtime is already installed; callers treat it as success.
    VSTO_RUNTIME_PRESENT = 19,
    // The VSTO runtime installer did not run or failed.
    VSTO_RUNTIME_FAILED = 20,
    // Internal: the ClickOnce cache clean-up failed during the Office clean-up.
    CLICKONCE_CLEANUP_FAILED = 22,
    // The VSTO installer failed to install or to uninstall an Office add-in.
    ADDIN_INSTALL_FAILED = 23,
    ADDIN_UNINSTALL_FAILED = 24,
    // Certificate import or trust-variable setting failed.
    CERTIFICATE_IMPORT_FAILED = 25,
    // Internal: the plug-in needs an upgrade / needs none.
    UPGRADE_NEEDED = 27,
    UPGRADE_NOT_NEEDED = 28,
    // Internal: the plug-in is installed, but the incoming version could not be read, so nothing
    // tells whether it is current.
    INCOMING_VERSION_UNREADABLE = 29,
    // Copying the Illustrator plug-in or the Lightroom plug-in failed.
    PLUGIN_FILE_COPY_FAILED = 30,
    // A non-silent upgrade in which no plug-in reported an error; internal, from IsUpgradeNeeded:
    // the installed version could not be read. One value, two meanings.
    UPGRADE_COMPLETED = 0x105,
    INSTALLED_VERSION_UNREADABLE = 0x105,
    // No plug-in answers to the requested GUID.
    GUID_NOT_HANDLED = 0x107,
    // Internal: the plug-in needed no upgrade in a non-silent upgrade.
    UPGRADE_SKIPPED = 0x10F,
    // Plug-in bits of /q, /qnu and silent upgrades (the VSTO runtime has none).
    POWERPOINT_ADDIN_BIT = 1,
    EXCEL_ADDIN_BIT = 2,
    WORD_ADDIN_BIT = 4,
    ADOBE_PLUGIN_BIT = 8,
    LIGHTROOM_PLUGIN_BIT = 16,
    // Added to a silent update's answer when the upgrade of a plug-in failed: no sum of plug-in bits
    // holds it. That plug-in adds no bit, and its failure's code is logged and sent in its
    // PLUGIN_INSTALL_FAILED report. It lies in the exit status's low byte, so that a caller that
    // sees only the exit status sees the failure too.
    SILENT_UPDATE_FAILED_BIT = 0x40,
    // Added to an install request's result unless its certificate import returned exactly 0.
    CERTIFICATE_IMPORT_NOT_CLEAN_BIT = 0x2000,
    // Added to a certificate import's result when the VSTO runtime step returned anything but 0.
    VSTO_RUNTIME_STEP_BIT = 0x4000,
    // The entry's own codes: the single-instance lock was not acquired; the install threw.
    LOCK_NOT_ACQUIRED = static_cast<std::int32_t>(0x800700B7u),
    INSTALL_EXCEPTION = static_cast<std::int32_t>(0x80070507u),
  };
};

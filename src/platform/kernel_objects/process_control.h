#pragma once
// norv::util::process_control: the three named events through which the product's process
// families coordinate. For a family N:
//
//   lockdown  "Global\" N "_lockdown"   manual reset, not set   set: the family is locked down
//   activate  "Local\"  N "_activate"   auto reset,   not set   its first creator in a session is
//                                                              the family's first instance there
//   shutdown  "Global\" N "_shutdown"   auto reset,   not set   set: a running member should end
//
// `create` opens or creates the three events and records whether the family was under lockdown
// and whether this was the first instance in the session; `lockdown` and `shutdown` set their
// events. The events get the system's default security: only the creator's account and the
// administrators may set them, anyone may wait on them. A lockdown or shutdown event that already
// existed and belongs to another user (neither this account nor the administrators or SYSTEM)
// is taken for hostile: its maker could set and reset it at will, so it is logged at error level,
// closed and neither read nor set (no lockdown is recorded from it, and setting it fails). The
// event handles stay open for the rest of the process, so a lockdown outlives the object.
//
// One thread at a time per object; the events themselves are shared across processes.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "win/handles.h"

namespace norv::util {

class process_control {
 public:
  class impl;

  // Makes the object for family `name` (UTF-8; invalid UTF-8 becomes the empty name) and opens
  // or creates its events. The object is returned even when an event could not be made.
  static std::unique_ptr<process_control> create(const std::string& name);

  virtual ~process_control();

  // SetEvent on the lockdown or shutdown event: false when it was never created, belongs to
  // another user or may not be set by this account.
  bool lockdown();
  bool shutdown();

  bool is_first_instance() const;
  bool is_locked_down() const;

 private:
  explicit process_control(std::unique_ptr<impl> state);
  std::unique_ptr<impl> impl_;
};

class process_control::impl {
 public:
  explicit impl(const std::string& name);
  virtual ~impl();

  // Creates or opens the three events in order; false at the first that fails, leaving the
  // later ones as they were. A hostile lockdown event is dropped and the others are still made;
  // the result is then false.
  bool initialize();

  std::wstring _name;
  std::function<void()> _on_lockdown;  // callback slots, empty in this system
  std::function<void()> _on_shutdown;
  bool _is_first_instance = false;
  bool _is_locked_down = false;
  std::unique_ptr<std::thread> _watcher;  // never started in this system
  win::HANDLE _stop_event = nullptr;
  win::HANDLE _lockdown_event = nullptr;
  win::HANDLE _activate_event = nullptr;
  win::HANDLE _shutdown_event = nullptr;
};

}  // namespace norv::util

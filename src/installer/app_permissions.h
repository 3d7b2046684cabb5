#pragma once
// The app permissions store: the user's choices for eleven features of the product, kept in memory
// as one norv.protocol.app_permissions.Permissions message and persisted as protobuf JSON in
// "app_permissions.json" (norv::paths::app_permissions_path).
//
// The file is the printer's form with whitespace, the schema's field names and primitives always
// printed: one member per present field, in field order, each {"value": true|false}. Reading
// refuses any member that is not a field, so such a file loads nothing. A field the store does not
// hold counts as granted: its getter answers true.
//
// The store never writes by itself: a change stays in memory until write_to_disk. Callers load
// the file (load_from_disk(false)) before their first change, so that a write never replaces a
// refusal stored on disk. Failures are logged and reported as crash-report events of the category
// "app_permissions".
//
// One store per process (get_app_permissions); every operation may be called from any thread.

#include "installer/file_store.h"
#include "norv/protocol/app_permissions.pb.h"

namespace norv::app_permissions {

class app_permissions_readonly_interface {
 public:
  virtual ~app_permissions_readonly_interface() = default;
  virtual bool get_analytics() = 0;
  virtual bool get_flow() = 0;
  virtual bool get_sso() = 0;
  virtual bool get_backlight() = 0;
  virtual bool get_update() = 0;
  virtual bool get_norvvoice() = 0;
  virtual bool get_quisterra() = 0;
  virtual bool get_device_recommendation() = 0;
  virtual bool get_dfu() = 0;
  virtual bool get_pellomar() = 0;
  virtual bool get_trisella() = 0;
  virtual bool load_from_disk(bool force) = 0;
  virtual bool exists_on_disk() = 0;
  virtual void invalidate() = 0;
};

class app_permissions_readwrite_interface : public app_permissions_readonly_interface {
 public:
  virtual void set_analytics(bool value) = 0;
  virtual void set_flow(bool value) = 0;
  virtual void set_sso(bool value) = 0;
  virtual void set_update(bool value) = 0;
  virtual void set_dfu(bool value) = 0;
  virtual void set_backlight(bool value) = 0;
  virtual void set_norvvoice(bool value) = 0;
  virtual void set_quisterra(bool value) = 0;
  virtual void set_device_recommendation(bool value) = 0;
  virtual void set_pellomar(bool value) = 0;
  virtual void set_trisella(bool value) = 0;
  virtual bool write_to_disk() = 0;
};

class app_permissions_impl : public app_permissions_readwrite_interface {
 public:
  using Permissions = norv::protocol::app_permissions::Permissions;

  static app_permissions_impl& instance();

  bool get_analytics() override { return get(&Permissions::has_analytics, &Permissions::analytics); }
  bool get_flow() override { return get(&Permissions::has_flow, &Permissions::flow); }
  bool get_sso() override { return get(&Permissions::has_sso, &Permissions::sso); }
  bool get_backlight() override { return get(&Permissions::has_backlight, &Permissions::backlight); }
  bool get_update() override { return get(&Permissions::has_update, &Permissions::update); }
  bool get_norvvoice() override { return get(&Permissions::has_norvvoice, &Permissions::norvvoice); }
  bool get_quisterra() override { return get(&Permissions::has_quisterra, &Permissions::quisterra); }
  bool get_device_recommendation() override {
    return get(&Permissions::has_device_recommendation, &Permissions::device_recommendation);
  }
  bool get_dfu() override { return get(&Permissions::has_dfu, &Permissions::dfu); }
  bool get_pellomar() override { return get(&Permissions::has_pellomar, &Permissions::pellomar); }
  bool get_trisella() override { return get(&Permissions::has_trisella, &Permissions::trisella); }

  // Raises the file-system error when the file's status cannot be read.
  bool exists_on_disk() override;
  bool load_from_disk(bool force) override;
  // Marks the message as not loaded; it keeps answering until the next load.
  void invalidate() override;

  void set_analytics(bool value) override { set(&Permissions::mutable_analytics, value); }
  void set_flow(bool value) override { set(&Permissions::mutable_flow, value); }
  void set_sso(bool value) override { set(&Permissions::mutable_sso, value); }
  void set_update(bool value) override { set(&Permissions::mutable_update, value); }
  void set_dfu(bool value) override { set(&Permissions::mutable_dfu, value); }
  void set_backlight(bool value) override { set(&Permissions::mutable_backlight, value); }
  void set_norvvoice(bool value) override { set(&Permissions::mutable_norvvoice, value); }
  void set_quisterra(bool value) override { set(&Permissions::mutable_quisterra, value); }
  void set_device_recommendation(bool value) override { set(&Permissions::mutable_device_recommendation, value); }
  void set_pellomar(bool value) override { set(&Permissions::mutable_pellomar, value); }
  void set_trisella(bool value) override { set(&Permissions::mutable_trisella, value); }
  bool write_to_disk() override;

 private:
  using BoolValue = norv::protocol::util::BoolValue;

  bool get(bool (Permissions::*has)() const, const BoolValue& (Permissions::*field)() const);
  void set(BoolValue* (Permissions::*field)(), bool value);

  norv::installer::file_store store_;
  Permissions permissions_;
};

app_permissions_readwrite_interface& get_app_permissions();

}  // namespace norv::app_permissions

#pragma once
// depot_state_machine: the depot-state rules of the pipeline core over its storage. It changes a
// depot's state only by compare-and-set, tells the pipeline about each change, requests the
// dependencies of requested depots, carries CURRENT's requested and present depots over to NEXT
// and tells whether the NEXT build is complete.
//
// Ownership and threads: owned by the pipeline core, which calls it only with its writer lock
// held; the machine keeps no state of its own besides the storage and the two callbacks, so it
// needs no lock. The callbacks run on the calling thread, inside that lock.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "norv/common_protocol/updates.pb.h"
#include "pipeline/storage/pipeline_storage.h"

namespace norv::pipeline {

class depot_state_machine {
 public:
  // Called with the depot's name when a change moves a depot into PRESENT, before the change is
  // announced (the feature files of a present features-configuration depot are read here).
  using present_handler = std::function<void(const std::string& depot_name)>;
  // Called with the depot's record (with folder and files) after every change.
  using change_handler = std::function<void(const updates::Depot_Info& info)>;

  depot_state_machine(std::shared_ptr<pipeline_storage> storage, present_handler on_present,
                      change_handler on_change);

  // The depot of `build_id` takes `to` only if it is in `from`; then the change is saved and
  // announced. A change from a state to the same state saves and announces again. False when
  // the stored state differs, and also when the build or the depot is unknown (logged).
  bool set_depot_state(const std::string& build_id, const std::string& depot_name,
                       updates::Depot_State from, updates::Depot_State to);

  // Every ABSENT depot of the usage's build whose `required` is set becomes REQUESTED.
  void request_required_depots(updates::Depot_Usage usage);

  // Requests every ABSENT depot that a REQUESTED depot of the usage's build depends on, pass
  // after pass until nothing changes (so dependencies of dependencies too; cycles end since a
  // requested depot is no longer ABSENT). Returns how many depots the last pass found REQUESTED.
  // A dependency the build does not have throws the storage's out-of-range error.
  std::size_t set_dependent_depots_as_requested(updates::Depot_Usage usage);

  // Each NEXT depot that is ABSENT and whose CURRENT namesake is REQUESTED or PRESENT becomes
  // REQUESTED. Nothing happens without a CURRENT build.
  void propagate_current_depots_to_next();

  // Whether the NEXT build is complete: its required depots, the namesakes of CURRENT's present
  // depots and all their dependencies are PRESENT (true when there are none).
  bool are_next_depots_present() const;

  // Whether some NEXT depot is between REQUESTED and VERIFIED.
  bool has_next_depots_in_progress() const;

 private:
  std::shared_ptr<pipeline_storage> storage_;
  present_handler on_present_;
  change_handler on_change_;
};

}  // namespace norv::pipeline

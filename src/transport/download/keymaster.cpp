/*
 * Keeps track of the access groups whose keys are wanted and stores downloaded keys when they are
 * new. The keymaster changes the group lists in the storage under its own lock and creates one
 * checker for each set of key jobs. The checker adds those jobs to a download group, compares
 * their answers with the stored times, calls back when there is something new, and leaves the
 * keymaster's set after its last job. Locks are taken in the order keymaster, then checker or the
 * set's mutex; a checker removing itself takes the set's mutex under its own lock.
 */
#include "transport/download/keymaster.h"

#include <algorithm>
#include <stdexcept>

#include "crash_reporting/ireporting_handler.h"
#include "logging/log.h"
#include "transport/download/download_group.h"
#include "transport/download/keymaster_download_jobs.h"
#include "transport/download/service_addresses.h"

namespace norv::pipeline {

namespace updates = norv::protocol::updates;
using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

// --- keymaster

keymaster::keymaster(std::shared_ptr<pipeline_storage> storage, std::weak_ptr<ireporting_handler> reporting_handler)
    : storage_(std::move(storage)), reporting_handler_(std::move(reporting_handler)) {
  // The methods below use the storage without checking it, so a null one is refused at
  // construction.
  if (!storage_) throw std::invalid_argument("Null storage");
}

keymaster::~keymaster() = default;

void keymaster::add_access_group(const std::string& uuid) {
  WriterLockGuard guard(*this);
  storage_->add_additional_group(uuid);
}

std::vector<std::string> keymaster::get_access_group_uuids() const {
  ReaderLockGuard guard(*this);
  std::vector<std::string> uuids;
  for (const auto& [uuid, last_modified] : storage_->get_additional_groups()) uuids.push_back(uuid);
  return uuids;
}

// Replaces the list of additional groups. Dropping a group clears the stored keys and sets the
// times to 0, so the remaining groups' content counts as new again. With {A:5, B:7} stored, the
// list A, B, C gives {A:5, B:7, C:0}, while A, C drops B and gives {A:0, C:0} with the keys
// cleared.
void keymaster::set_additional_groups_uuids(const std::vector<std::string>& uuids) {
  WriterLockGuard guard(*this);
  const auto current = storage_->get_additional_groups();
  bool removed = false;
  for (const auto& [uuid, last_modified] : current) {
    if (std::find(uuids.begin(), uuids.end(), uuid) == uuids.end()) {
      NORV_LOG_INFO("Access group %s was removed from the additional groups, all keys will be cleared\n", uuid.c_str());
      removed = true;
      break;
    }
  }
  std::map<std::string, std::uint64_t> groups;
  for (const auto& uuid : uuids) {
    // A uuid listed twice is taken once.
    if (groups.count(uuid) != 0) continue;
    const auto found = current.find(uuid);
    groups[uuid] = (found != current.end() && !removed) ? found->second : 0;
  }
  storage_->set_additional_groups(groups);
  if (!removed) return;
  // The groups of the current and next builds lose their keys in the clearing below too, so their
  // times also go back to 0. Otherwise accept() could turn down the same content as not newer.
  for (const auto usage : {updates::Depot::CURRENT, updates::Depot::NEXT}) {
    const std::string build_id = storage_->get_build_id(usage);
    if (build_id.empty()) continue;
    const std::string uuid = storage_->get_build_group_uuid(build_id);
    if (!uuid.empty()) storage_->set_application_group({uuid, 0});
  }
  storage_->clear_keys();
}

// Records which group a build belongs to; an empty id or uuid is ignored. The entry is read back
// after writing, and if it doesn't show the uuid, an application group with time 0 is created
// where there is none and the build's group is set again.
void keymaster::add_build_group(const std::string& build_id, const std::string& uuid) {
  if (build_id.empty() || uuid.empty()) return;
  WriterLockGuard guard(*this);
  storage_->set_build_group(build_id, uuid);
  if (storage_->get_build_group(build_id).uuid == uuid) return;
  if (storage_->get_application_group(uuid).uuid.empty()) storage_->set_application_group({uuid, 0});
  storage_->set_build_group(build_id, uuid);
}

std::shared_ptr<keymaster_checker> keymaster::add_checker(const std::shared_ptr<pipeline_download_context>& context,
                                                          const keys_updated_callback& callback) {
  // shared_from_this needs the keymaster itself to be owned by a shared_ptr. The set then shares
  // ownership of the checker until remove_checker takes it out.
  auto checker = std::make_shared<keymaster_checker>(shared_from_this(), context, callback);
  std::lock_guard lock(checkers_mutex_);
  checkers_.insert(checker);
  return checker;
}

void keymaster::prepare_last_modified_jobs(const std::string& build_id, const std::shared_ptr<download_group>& group,
                                           const std::shared_ptr<pipeline_download_context>& context,
                                           const keys_updated_callback& callback) {
  WriterLockGuard guard(*this);
  std::vector<access_group_def> groups;
  const auto build_group = storage_->get_build_group(build_id);
  // The build's own group carries the build id and additional groups carry an empty one. The
  // checker later uses that difference to decide which list an answer is compared with.
  if (!build_group.uuid.empty()) groups.push_back({build_group.uuid, build_id});
  for (const auto& [uuid, last_modified] : storage_->get_additional_groups()) groups.push_back({uuid, ""});
  // Returning before a checker is made matters, because a checker leaves the set when a job
  // finishes, and one without jobs would stay there.
  if (groups.empty()) return;
  add_checker(context, callback)->add_last_modified_jobs(groups, group);
}

void keymaster::prepare_content_jobs(const std::vector<access_group_def>& groups,
                                     const std::shared_ptr<download_group>& group,
                                     const std::shared_ptr<pipeline_download_context>& context,
                                     const keys_updated_callback& callback) {
  if (groups.empty()) return;
  WriterLockGuard guard(*this);
  add_checker(context, callback)->add_content_jobs(groups, group);
}

// Called by the checker itself from job_done, with the checker's lock held. It must not take the
// keymaster's lock, since the prepare methods take the two the other way round and could deadlock
// with it. A checker that isn't in the set changes nothing.
void keymaster::remove_checker(const keymaster_checker* checker) {
  std::shared_ptr<keymaster_checker> removed;  // released after the set's mutex
  std::lock_guard lock(checkers_mutex_);
  for (auto it = checkers_.begin(); it != checkers_.end(); ++it) {
    if (it->get() == checker) {
      removed = *it;
      checkers_.erase(it);
      break;
    }
  }
}

std::size_t keymaster::checker_count() const {
  std::lock_guard lock(checkers_mutex_);
  return checkers_.size();
}

// --- keymaster_checker

keymaster_checker::keymaster_checker(const std::shared_ptr<keymaster>& owner,
                                     const std::shared_ptr<pipeline_download_context>& context,
                                     keys_updated_callback callback)
    : keymaster_(owner), context_(context), callback_(std::move(callback)) {}

keymaster_checker::~keymaster_checker() = default;

namespace {

// Shared by both kinds of key job, which differ in the job type, the address function and the map
// of pending counts. If the keymaster, the context or the group is gone, no job is added and
// nothing is counted.
template <typename Job>
void add_jobs(keymaster_checker& checker, const std::weak_ptr<keymaster>& weak_keymaster,
              const std::weak_ptr<pipeline_download_context>& weak_context,
              const std::vector<access_group_def>& groups, const std::shared_ptr<download_group>& group,
              std::unordered_map<std::string, std::uint64_t>& pending,
              std::string (*address)(const updates::Channel&, const std::string&)) {
  const auto owner = weak_keymaster.lock();
  const auto context = weak_context.lock();
  if (!owner || !context || !group) return;
  const updates::Channel channel = owner->storage()->get_channel_configuration();
  for (const auto& entry : groups) {
    group->add_memory_job(std::make_shared<Job>(context, address(channel, entry.uuid), checker.shared_from_this(),
                                                entry.uuid, entry.build_id));
    ++pending[entry.uuid];
  }
}

}  // namespace

void keymaster_checker::add_last_modified_jobs(const std::vector<access_group_def>& groups,
                                               const std::shared_ptr<download_group>& group) {
  // The lock is held until the whole list is added. A job that finishes early has to wait for it,
  // so the counts can't drop to zero, and the checker can't be removed, while further jobs are
  // still being added.
  WriterLockGuard guard(*this);
  add_jobs<keymaster_last_modified_job>(*this, keymaster_, context_, groups, group, pending_last_modified_jobs_,
                                        &get_access_iat_url);
}

void keymaster_checker::add_content_jobs(const std::vector<access_group_def>& groups,
                                         const std::shared_ptr<download_group>& group) {
  WriterLockGuard guard(*this);
  add_jobs<keymaster_content_job>(*this, keymaster_, context_, groups, group, pending_content_jobs_,
                                  &get_access_content_url);
}

void keymaster_checker::on_last_modified(const std::string& uuid, std::uint32_t last_modified,
                                         const std::string& build_id) {
  WriterLockGuard guard(*this);
  const auto owner = keymaster_.lock();
  if (!owner) return;
  access_group_entry entry;
  try {
    entry = build_id.empty() ? owner->storage()->get_additional_group(uuid) : owner->storage()->get_build_group(build_id);
  } catch (const group_not_found& e) {
    NORV_LOG_ERROR("%s\n", e.what());
    return;
  }
  // The time must be strictly newer: with 4 stored, an answer of 4 does nothing and 5 calls back.
  // The new time isn't stored here; that happens when the content itself is accepted.
  if (entry.uuid == uuid && entry.lastModified < static_cast<std::uint64_t>(last_modified) && callback_)
    callback_({uuid, build_id});
}

// Takes the content if the storage has no keys document, whatever the times say, or if the group
// matches and is strictly newer. The new time is set in the caller's entry, which the caller
// stores after a true return, so an exception from add_keys leaves the old time in place.
bool keymaster_checker::accept(const std::shared_ptr<pipeline_storage>& storage, access_group_entry& entry,
                               const updates::AccessGroup& group, const std::string& build_id) {
  if (!storage->are_keys_json_missing() &&
      !(entry.uuid == group.access_group() && group.last_modified() > entry.lastModified))
    return false;
  entry.lastModified = group.last_modified();
  storage->add_keys(group);
  if (callback_) callback_({entry.uuid, build_id});
  return true;
}

void keymaster_checker::on_content(const updates::AccessGroup& group, const std::string& build_id) {
  WriterLockGuard guard(*this);
  const auto owner = keymaster_.lock();
  if (!owner) return;
  // Content without keys stops here, before the stored keys or times are touched.
  if (!_validate_keys(group)) return;
  const auto& storage = owner->storage();
  if (!build_id.empty()) {
    auto entry = storage->get_build_group(build_id);
    if (accept(storage, entry, group, build_id)) storage->set_application_group(entry);
  } else {
    auto entry = storage->get_additional_group(group.access_group());
    if (accept(storage, entry, group, build_id)) storage->update_additional_group(entry);
  }
}

bool keymaster_checker::_validate_keys(const updates::AccessGroup& group) {
  if (group.keys_size() > 0) return true;
  const std::string message = utils::string::Format("Empty keys for group %s", group.access_group().c_str());
  NORV_LOG_ERROR("%s", message.c_str());
  if (const auto context = context_.lock()) {
    context->set_error(702, message);
    if (const auto handler = context->get_reporting_handler())
      handler->report_error("pipeline", "%s: %s", "keymaster_checker", message.c_str());
  }
  return false;
}

// Counts one job as done and removes the checker once no group has jobs left. With {A:1, B:1}, the
// end of A leaves 1 and the checker stays; the end of B leaves 0 and it goes. The caller must hold
// the checker's lock and a shared_ptr to it.
void keymaster_checker::job_done(std::unordered_map<std::string, std::uint64_t>& pending, const std::string& uuid) {
  auto& count = pending[uuid];
  // The count is unsigned, so lowering it from 0 would wrap to a huge number and the total would
  // not reach zero.
  if (count > 0) --count;
  std::uint64_t left = 0;
  for (const auto& [group, n] : pending) left += n;
  if (left > 0) return;
  if (const auto owner = keymaster_.lock()) owner->remove_checker(this);
}

void keymaster_checker::on_last_modified_job_done(const std::string& uuid) {
  const auto self = shared_from_this();  // keeps the checker alive past its removal from the set
  WriterLockGuard guard(*this);
  job_done(pending_last_modified_jobs_, uuid);
}

void keymaster_checker::on_content_job_done(const std::string& uuid) {
  // Declared before the guard so that it is destroyed after it: the lock belongs to the checker
  // and has to be released while the checker still exists.
  const auto self = shared_from_this();
  WriterLockGuard guard(*this);
  job_done(pending_content_jobs_, uuid);
}

// Gives null once the keymaster is gone, so callers have to check.
std::shared_ptr<ireporting_handler> keymaster_checker::get_reporting_handler() const {
  ReaderLockGuard guard(*this);
  const auto owner = keymaster_.lock();
  return owner ? owner->reporting_handler() : nullptr;
}

}  // namespace norv::pipeline

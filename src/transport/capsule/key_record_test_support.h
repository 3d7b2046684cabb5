#pragma once
// The key record the pipeline keeps for one of the capsule fixture's content keys.

#include "norv/common_protocol/updates.pb.h"
#include "testing/capsule_fixture/capsule_fixture.h"

namespace norv::pipeline::testing {

inline norv::protocol::updates::Key key_record(const testing_support::capsule_fixture::content_key& key) {
  norv::protocol::updates::Key record;
  record.set_name(key.name);
  record.set_version(key.version);
  record.set_key(testing_support::capsule_fixture::base64(key.bytes));
  return record;
}

}  // namespace norv::pipeline::testing

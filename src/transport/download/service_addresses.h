#pragma once
// The addresses of the pipeline service: the update and details documents of an application's
// channel, the depot capsules, and the time-stamp and key documents of an access group.
//
// The host is never a constant: it is the channel's pipeline_host (the stored channel, or the
// configuration's default). Inputs are used byte for byte: nothing is encoded, trimmed or checked
// here (the downloader limits the schemes it follows to http and https). Pure functions; any
// thread.

#include <string>
#include <vector>

#include "norv/common_protocol/updates.pb.h"

namespace norv::pipeline {

// Joins the non-empty parts with exactly one "/" at each joint; slashes inside a part, and a
// second slash at either end of a part beyond the joint, stay.
std::string join_url(const std::vector<std::string>& parts);

// host / "pipeline/v2/update" / application / platform ("win") / channel name.
std::string get_update_base_url(const norv::protocol::updates::Channel& channel, const std::string& application_name);
// The base address followed by "/update.json" and "/details.json" (appended, not joined).
std::string get_update_url(const norv::protocol::updates::Channel& channel, const std::string& application_name);
std::string get_details_url(const norv::protocol::updates::Channel& channel, const std::string& application_name);

// The capsule address of a depot: an empty url stays empty; a url holding "://" is absolute and
// stays; a url that does not begin with "/" is joined to the update base address; one that does
// is joined to the host's root (scheme and authority, without the host's base path).
std::string get_depot_url(const norv::protocol::updates::Channel& channel, const std::string& application_name,
                          const norv::protocol::updates::Depot& depot);

// host + "/pipeline/v2/access/" + group + "/iat.json" or "/content.json" (appended, not joined).
std::string get_access_iat_url(const norv::protocol::updates::Channel& channel, const std::string& access_group);
std::string get_access_content_url(const norv::protocol::updates::Channel& channel, const std::string& access_group);

}  // namespace norv::pipeline

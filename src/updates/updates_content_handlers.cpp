// The depot file handlers of the updates endpoint: "/updates/depot/content" answers a depot file's
// plain bytes, "/updates/pipeline" its local "poster://" address. Both address the file by
// "pipeline://<depot>/<path>" inside a depot of the CURRENT depository, and neither ever reaches
// a file outside the depot's folder: the joined path is made canonical and must stay inside it
// (links inside the depot are not followed out of it).

#include <filesystem>
#include <ostream>
#include <streambuf>
#include <system_error>
#include <stdexcept>
#include <string>

#include "foundation/filesystem/operations.h"
#include "foundation/uri/uri.h"
#include "logging/log.h"
#include "norv/common_protocol/message.pb.h"
#include "platform/signatures/api_utils.h"
#include "updates/contained_path.h"
#include "updates/depot_file.h"
#include "updates/updates_endpoint.h"

namespace norv::updates {
namespace {

namespace msg = norv::protocol::updates;
using norv::protocol::Result;

// An output stream buffer that appends to a string, so that the bytes read land where the reply
// keeps them (one copy), with room reserved up front when the size is known.
class string_sink : public std::streambuf {
 public:
  explicit string_sink(std::string& target) : target_(target) {}

 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    target_.append(bytes, static_cast<std::size_t>(count));
    return count;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) target_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }

 private:
  std::string& target_;
};

std::string content_type_name(msg::ContentRequest_Type type) {
  const auto* value = msg::ContentRequest_Type_descriptor()->FindValueByNumber(type);
  return value != nullptr ? value->name() : std::string();
}

}  // namespace

updates_endpoint_impl::status updates_endpoint_impl::on_depot_content(request_ptr r) {
  msg::ContentRequest request;
  r->unpack_payload_or_throw(request);
  NORV_LOG_INFO("on_depot_content - processing uri: '%s'; request type: '%s'", request.pipeline_url().c_str(),
                content_type_name(request.type()).c_str());

  const norv::util::pipeline_uri address(request.pipeline_url());
  if (!address.is_valid()) return r->complete_with_error(Result::INVALID_ARG, "Invalid pipeline url");

  if (request.type() == msg::ContentRequest::FILE) {
    try {
      const msg::Depot depot = pipeline_->get_depot(pipeline_->get_current_build_id(), address.depot());
      norv::resource_access::depot_file file(address, storage_, depot.local_folder());
      std::string content;
      // The stored size is the plain size of a plain file and near it for a packed one.
      if (const auto local = norv::resource_access::contained_path(depot.local_folder(), address.path())) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(local->native(), ec);
        if (!ec) content.reserve(size);
      }
      string_sink sink(content);
      std::ostream out(&sink);
      file.read(out);
      // The bytes move into the reply: they are held once besides the packed payload.
      request.set_content(std::move(content));
    } catch (const std::out_of_range& e) {
      NORV_LOG_ERROR("Exception: %s in uri %s ", e.what(), request.pipeline_url().c_str());
      return r->complete_with_error(Result::EXCEPTION, e.what());
    }
  } else {
    NORV_LOG_ERROR("Unknown content type '%s'", content_type_name(request.type()).c_str());
  }
  return r->complete_with_payload(request);
}

updates_endpoint_impl::status updates_endpoint_impl::on_pipeline_to_local(request_ptr r) {
  msg::ContentRequest request;
  r->unpack_payload_or_throw(request);

  const norv::util::pipeline_uri address(request.pipeline_url());
  if (!address.is_valid()) {
    NORV_LOG_ERROR("given invalid pipeline url: %s\n", request.pipeline_url().c_str());
    return r->complete_with_error(Result::INVALID_ARG, "invalid pipeline url");
  }

  const msg::Depot depot = pipeline_->get_depot(pipeline_->get_current_build_id(), address.depot());
  // Nothing outside the depot's folder is ever named, also not through a link inside it.
  const auto local = norv::resource_access::contained_path(depot.local_folder(), address.path());
  if (!local || !norv::filesystem::exists(*local)) return r->complete_with_error(Result::NOT_FOUND, "");

  request.set_local_url(norv::api::MakePosterUri(local->string()));
  return r->complete_with_payload(request);
}

}  // namespace norv::updates

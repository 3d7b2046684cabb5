// The download context is an interface the pipeline core implements: compile-time checks that the
// header stands on its own and keeps the shape the download components rely on.

#include "pipeline/pipeline_download_context.h"

#include <type_traits>

namespace norv::pipeline {
namespace {

static_assert(std::is_abstract_v<pipeline_download_context>);
static_assert(std::has_virtual_destructor_v<pipeline_download_context>);
static_assert(std::is_default_constructible_v<update_check_result>);
static_assert(std::is_copy_constructible_v<update_details_result>);
static_assert(std::is_same_v<decltype(update_check_result::access_groups), std::vector<access_group_def>>);

}  // namespace
}  // namespace norv::pipeline

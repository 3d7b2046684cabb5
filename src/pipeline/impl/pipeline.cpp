/*
 * Builds the core through its builder and turns a null result into an exception, so construction
 * never leaves impl_ empty.
 */
#include "pipeline/impl/pipeline.h"

#include <stdexcept>

#include "pipeline/impl/pipeline_impl_builder.h"

namespace norv::pipeline {

pipeline::pipeline(std::shared_ptr<const pipeline_configuration> configuration, pipeline_impl_options options)
    : impl_(pipeline_impl_builder::create(std::move(configuration), options)) {
  if (!impl_) throw std::runtime_error("Can't create pipeline");
}

}  // namespace norv::pipeline

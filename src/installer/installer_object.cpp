// The installer object's construction; its operations live in one file per step.

#include <utility>

#include "installer/installer.h"

namespace norv::installer {

installer::installer(std::shared_ptr<norv::pipeline::pipeline> pipeline, install_options options)
    : options_(std::move(options)), pipeline_(std::move(pipeline)) {}

installer::~installer() = default;

}  // namespace norv::installer

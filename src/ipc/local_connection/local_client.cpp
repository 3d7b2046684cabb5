/*
 * Passes the public client's calls on to its implementation object. The destructor is defined
 * here, where LocalClientImpl is a complete type, because unique_ptr cannot delete a type that the
 * public header only declares.
 */
#include "ipc/local_connection/local_client.h"

#include "ipc/local_connection/local_client_impl.h"

namespace norv::local_connection {

LocalClient::LocalClient(ClientOptions options)
    : impl_(std::make_unique<impl::LocalClientImpl>(std::move(options))) {}

LocalClient::~LocalClient() = default;

void LocalClient::addSink(std::unique_ptr<Log::SinkInterface> sink) { impl_->AddSink(std::move(sink)); }

bool LocalClient::start(ConnectedCallback onConnected) { return start(std::move(onConnected), nullptr); }

bool LocalClient::start(ConnectedCallback onConnected, ErrorCallback onError) {
  return impl_->Start(std::move(onConnected), std::move(onError));
}

bool LocalClient::stop() { return impl_->Stop(); }

}  // namespace norv::local_connection

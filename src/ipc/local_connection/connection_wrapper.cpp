/*
 * Forwards calls to a connection that it holds only weakly. Each call first locks the weak pointer
 * into a shared one, so the target stays alive to the end of that call even if the client drops it
 * meanwhile. With no target left, queries return empty values.
 */
#include "ipc/local_connection/connection_wrapper.h"

namespace norv::local_connection::impl {

void ConnectionWrapper::AddSink(std::unique_ptr<Log::SinkInterface> sink) {
  if (const auto target = target_.lock()) target->AddSink(std::move(sink));
}

void ConnectionWrapper::AsyncRead(const ReadCallback& onRead) {
  if (const auto target = target_.lock()) target->AsyncRead(onRead);
}

void ConnectionWrapper::Write(const std::vector<std::uint8_t>& bytes, const WriteCallback& onWritten) {
  if (const auto target = target_.lock()) target->Write(bytes, onWritten);
}

void ConnectionWrapper::Close() {
  if (const auto target = target_.lock()) target->Close();
}

std::string ConnectionWrapper::Description() {
  const auto target = target_.lock();
  return target ? target->GetRemoteInfo().description : std::string();
}

RemoteInfo ConnectionWrapper::GetRemoteInfo() {
  const auto target = target_.lock();
  return target ? target->GetRemoteInfo() : RemoteInfo{};
}

}  // namespace norv::local_connection::impl

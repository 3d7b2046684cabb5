/*
 * Starts a child process from stored path, arguments, environment and folder, connects the
 * requested standard streams and collects the exit code. spawn fills information_ and the
 * channels; wait and getChannel then work on what it left there, and the destructor releases it.
 * Arguments go to the child as a list, so the joined command lines serve only for logs and for
 * checking the text.
 */
#include "platform/process.h"

#include <algorithm>

#include "platform/process_text.h"
#include "standins/path_text.h"
#include "standins/spawn.h"
#include "win/last_error.h"
#include "win/pipes.h"
#include "win/waits.h"

namespace norv::platform {
namespace {

bool listed(const std::vector<Process::Stream>& streams, Process::Stream stream) {
  return std::find(streams.begin(), streams.end(), stream) != streams.end();
}

}  // namespace

Process::Process() = default;

Process::Process(std::string executable_path) : executable_path_(std::move(executable_path)) {}

Process::~Process() {
  // Closing a handle only gives up access to the child and does not end it. Both handles are null
  // when nothing was started.
  if (information_.hProcess != nullptr) win::CloseHandle(information_.hProcess);
  if (information_.hThread != nullptr) win::CloseHandle(information_.hThread);
  stderr_.reset();
  stdout_.reset();
  stdin_.reset();
}

void Process::addArgument(const std::string& argument) { arguments_.push_back(argument); }

void Process::addArgument(std::string&& argument) { arguments_.push_back(std::move(argument)); }

std::string Process::getCommandLine() const {
  std::string text = "\"" + executable_path_ + "\"";
  for (const auto& argument : arguments_) text += " " + argument;
  return text;
}

// spawn discards this text and calls the function for its side effect: the conversion throws on
// invalid UTF-8 before any channel or process exists.
std::wstring Process::wide_command_line() const {
  std::wstring text = L"\"" + detail::strict_wide(executable_path_) + L"\"";
  for (const auto& argument : arguments_) text += L" " + detail::strict_wide(argument);
  return text;
}

std::shared_ptr<Channel> Process::getChannel(Stream stream) const {
  switch (stream) {
    case Stream::Stdin:
      return stdin_;
    case Stream::Stdout:
      return stdout_;
    case Stream::Stderr:
      return stderr_;
  }
  // Reached only for a value outside the enumeration, such as one made by a cast.
  return nullptr;
}

bool Process::spawn(bool detached, const std::vector<Stream>& streams) {
  // Every text is checked before anything is made; the wide forms stand for what Windows would
  // be handed, while the child gets the arguments one by one.
  const std::wstring directory = detail::strict_wide(working_directory_);
  const std::wstring environment = buildEnvironment(nullptr);
  (void)wide_command_line();

  information_ = {};
  standins::spawn_options options;
  options.detached = detached;
  options.program_fd = executable_fd_;
  if (!streams.empty()) {
    // A listed stream gets a fresh channel and an unlisted one becomes null, so no channel of an
    // earlier start remains.
    stdin_ = listed(streams, Stream::Stdin) ? std::make_shared<Channel>() : nullptr;
    stdout_ = listed(streams, Stream::Stdout) ? std::make_shared<Channel>() : nullptr;
    stderr_ = listed(streams, Stream::Stderr) ? std::make_shared<Channel>() : nullptr;
    // The parent's ends stay with the parent.
    if (stdin_) {
      // Handle 0 is the reading end and handle 1 the writing end, so the parent keeps 1 for stdin
      // but 0 for the two outputs. If the child inherited the writing end of its own stdin, it
      // would never see the end of its input.
      win::SetHandleInformation(stdin_->handle(1), win::HANDLE_FLAG_INHERIT, 0);
      options.std_input = stdin_->handle(0);
    }
    if (stdout_) {
      win::SetHandleInformation(stdout_->handle(0), win::HANDLE_FLAG_INHERIT, 0);
      options.std_output = stdout_->handle(1);
    }
    if (stderr_) {
      win::SetHandleInformation(stderr_->handle(0), win::HANDLE_FLAG_INHERIT, 0);
      options.std_error = stderr_->handle(1);
    }
  }
  // Empty text leaves the option unset, and the child then inherits the caller's environment.
  if (!environment.empty()) options.environment = detail::block_entries(environment);
  if (!directory.empty())
    options.working_directory = standins::path::from_windows(std::wstring_view(directory));

  const auto program = standins::path::from_windows(std::string_view(executable_path_));
  if (program.empty() || !standins::spawn(program, arguments_, options, &information_)) {
    // The error is saved before the channels are dropped, because closing their handles may
    // overwrite it. An empty program path with no error recorded is reported as file not found, so
    // a failed start never shows code 0.
    const win::DWORD error =
        program.empty() && win::GetLastError() == 0 ? win::ERROR_FILE_NOT_FOUND : win::GetLastError();
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    win::SetLastError(error);
    return false;
  }
  // The child's ends now belong to the child.
  if (stdin_) stdin_->close(0);
  if (stdout_) stdout_->close(1);
  if (stderr_) stderr_->close(1);
  return true;
}

bool Process::wait() {
  // Waits without a time limit. A failed wait resets the code, so a result from an earlier run
  // cannot be taken for this one.
  if (win::WaitForSingleObject(information_.hProcess, win::INFINITE) != win::WAIT_OBJECT_0) {
    exit_code_ = 0xFFFFFFFF;
    return false;
  }
  win::DWORD code = 0;
  if (win::GetExitCodeProcess(information_.hProcess, &code)) exit_code_ = code;
  return true;
}

}  // namespace norv::platform

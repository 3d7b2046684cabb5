// CreateProcessW and CreateProcessAsUserW: one command-line text split into arguments, the first
// converted from Windows path text, then started through standins::spawn; the same for a program
// file the caller holds open. Also the attribute lists that say which handles a child may inherit.

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "anonymous_pipe.h"
#include "fail_with_error.h"
#include "standins/path_text.h"
#include "standins/process_from_descriptor.h"
#include "standins/spawn.h"
#include "standins/utf.h"
#include "win/command_line.h"
#include "win/last_error.h"
#include "win/processes.h"

namespace win {

// The one attribute we know, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, points at the caller's array.
struct PROC_THREAD_ATTRIBUTE_LIST {
  DWORD capacity;
  // Borrowed, not copied: the caller's array must stay alive and unchanged until the process has
  // been created.
  const HANDLE* handles;
  // Counts handles, not bytes.
  SIZE_T handle_count;
};

}  // namespace win

namespace {

using namespace win;

// A block of NAME=value entries ended by an empty one, as UTF-8 texts.
template <typename Char>
std::optional<std::vector<std::string>> entries_of(const Char* block) {
  // An empty block gives an empty list, which differs from nullopt, the sign of text that cannot
  // be converted.
  std::vector<std::string> out;
  while (*block != 0) {
    // The view ends at the next null character, so the block must end with an empty entry or the
    // loop runs past it. For "A=1", "B=2" and the empty entry, the steps are 4 and 4 characters,
    // and the null at offset 8 stops the loop.
    std::basic_string_view<Char> entry(block);
    if constexpr (std::is_same_v<Char, wchar_t>) {
      auto utf8 = standins::utf::to_utf8(entry);
      if (!utf8) return std::nullopt;
      out.push_back(std::move(*utf8));
    } else {
      // Narrow entries are taken over byte for byte, without a check of their encoding.
      out.emplace_back(entry);
    }
    block += entry.size() + 1;
  }
  return out;
}

// The standard streams the child gets: given in the start-up record, inheritable, and in the
// attribute list's handle list when there is one.
bool stream_allowed(HANDLE handle, BOOL inherit_handles, const PROC_THREAD_ATTRIBUTE_LIST* list) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !inherit_handles) return false;
  // Only handles to pipe ends pass; a handle to another kind of object is treated like one that
  // may not be inherited.
  const auto end = standins::handles::find_shared_as<standins::pipes::pipe_end>(handle);
  if (!end || !end->inheritable()) return false;
  // A list whose handles were never set does not restrict anything. Once set, it narrows the
  // choice further: a handle in the list must still be inheritable itself.
  if (list != nullptr && list->handles != nullptr)
    return std::find(list->handles, list->handles + list->handle_count, handle) !=
           list->handles + list->handle_count;
  return true;
}

// `program_fd`: the program file, open, or -1 to start what the command line names.
BOOL create_process(HANDLE token, int program_fd, const wchar_t* application_name, wchar_t* command_line,
                    BOOL inherit_handles, DWORD creation_flags, void* environment,
                    const wchar_t* current_directory, STARTUPINFOW* startup_info,
                    PROCESS_INFORMATION* information) {
  // The command line is needed even when application_name is given, because the arguments are
  // taken from it.
  if (command_line == nullptr || startup_info == nullptr || information == nullptr)
    return fail(ERROR_INVALID_PARAMETER);
  try {
    const auto words = standins::split_command_line(command_line);
    if (application_name == nullptr && words.empty()) return fail(ERROR_FILE_NOT_FOUND);
    // application_name wins over the first word, which is then ignored: with the name C:\a.exe and
    // the line "b x", a.exe is started with the argument x.
    const std::wstring program_text = application_name ? std::wstring(application_name) : words.front();
    const auto program = standins::path::from_windows(std::wstring_view(program_text));
    // An empty result for non-empty text means that the conversion failed, so the last error is
    // read at once, before another call can change it.
    if (program.empty()) return fail(program_text.empty() ? ERROR_FILE_NOT_FOUND : GetLastError());

    std::vector<std::string> arguments;
    // Starts at 1 because word 0 stands for the program, even when application_name replaced it.
    for (std::size_t i = 1; i < words.size(); ++i) {
      auto utf8 = standins::utf::to_utf8(words[i]);
      if (!utf8) return fail(ERROR_INVALID_PARAMETER);
      arguments.push_back(std::move(*utf8));
    }

    standins::spawn_options options;
    options.detached = (creation_flags & DETACHED_PROCESS) != 0;
    options.token = token;
    options.program_fd = program_fd;
    // A null environment leaves the option unset, while an empty block sets it to an empty list,
    // so spawn can tell the two apart.
    if (environment != nullptr) {
      // The block is untyped, so the flag alone decides the character width. A flag that does not
      // match the block would make entries_of look for the terminators in the wrong places.
      options.environment = (creation_flags & CREATE_UNICODE_ENVIRONMENT)
                                ? entries_of(static_cast<const wchar_t*>(environment))
                                : entries_of(static_cast<const char*>(environment));
      if (!options.environment) return fail(ERROR_INVALID_PARAMETER);
    }
    // An empty directory text counts as not given, whereas text that cannot be converted is an
    // error.
    if (current_directory != nullptr && *current_directory != L'\0') {
      options.working_directory = standins::path::from_windows(std::wstring_view(current_directory));
      if (options.working_directory.empty()) return fail(ERROR_DIRECTORY);
    }

    const PROC_THREAD_ATTRIBUTE_LIST* list = nullptr;
    if (creation_flags & EXTENDED_STARTUPINFO_PRESENT) {
      // The cast below reads a member that lies beyond the plain STARTUPINFOW, so cb must first
      // confirm that the caller passed the larger record.
      if (startup_info->cb < sizeof(STARTUPINFOEXW)) return fail(ERROR_INVALID_PARAMETER);
      list = reinterpret_cast<const STARTUPINFOEXW*>(startup_info)->lpAttributeList;
    }
    // A stream that is not allowed is left out without an error, and the process is still started.
    // If the list holds only the input and output handles, std_error keeps its default.
    if (startup_info->dwFlags & STARTF_USESTDHANDLES) {
      if (stream_allowed(startup_info->hStdInput, inherit_handles, list))
        options.std_input = startup_info->hStdInput;
      if (stream_allowed(startup_info->hStdOutput, inherit_handles, list))
        options.std_output = startup_info->hStdOutput;
      if (stream_allowed(startup_info->hStdError, inherit_handles, list))
        options.std_error = startup_info->hStdError;
    }
    *information = {};
    // The record is cleared only just before this call, so the earlier failures leave the caller's
    // record as it was.
    return standins::spawn(program, arguments, options, information) ? TRUE : FALSE;
  } catch (const std::bad_alloc&) {
    // Only running out of memory is turned into an error code here; other exceptions pass through
    // to the caller.
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

}  // namespace

namespace win {

// Meant to be called twice: first with a null list to learn the size, which fails with
// ERROR_INSUFFICIENT_BUFFER, then with a block of that size. The size does not grow with
// attribute_count, since the structure has room for one handle list only.
BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD attribute_count, DWORD flags,
                                       SIZE_T* size) {
  if (size == nullptr || flags != 0 || attribute_count == 0) return fail(ERROR_INVALID_PARAMETER);
  if (list == nullptr || *size < sizeof(PROC_THREAD_ATTRIBUTE_LIST)) {
    *size = sizeof(PROC_THREAD_ATTRIBUTE_LIST);
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  *list = {attribute_count, nullptr, 0};
  return TRUE;
}

// Points the list at the caller's handles. The size is in bytes and must be a whole number of
// handles: with 8-byte handles, 16 stores a count of 2 and 12 is refused. A second call replaces
// the first array instead of adding to it.
BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute,
                               void* value, SIZE_T size, void* /*previous_value*/, SIZE_T* /*return_size*/) {
  if (list == nullptr || flags != 0 || attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST || value == nullptr ||
      size == 0 || size % sizeof(HANDLE) != 0)
    return fail(ERROR_INVALID_PARAMETER);
  list->handles = static_cast<const HANDLE*>(value);
  list->handle_count = size / sizeof(HANDLE);
  return TRUE;
}

// Frees nothing, since both the list and the handle array belong to the caller. A cleared list no
// longer restricts the streams, so it must not be used for another start that relies on the
// restriction.
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list) {
  if (list != nullptr) *list = {0, nullptr, 0};
}

// Passes a null token and -1 as descriptor, which create_process takes as no token and no open
// program file. The security attributes have no effect, here and in the three functions below.
BOOL CreateProcessW(const wchar_t* application_name, wchar_t* command_line,
                    const SECURITY_ATTRIBUTES* /*process_attributes*/,
                    const SECURITY_ATTRIBUTES* /*thread_attributes*/, BOOL inherit_handles,
                    DWORD creation_flags, void* environment, const wchar_t* current_directory,
                    STARTUPINFOW* startup_info, PROCESS_INFORMATION* process_information) {
  return create_process(nullptr, -1, application_name, command_line, inherit_handles, creation_flags,
                        environment, current_directory, startup_info, process_information);
}

BOOL CreateProcessAsUserW(HANDLE token, const wchar_t* application_name, wchar_t* command_line,
                          const SECURITY_ATTRIBUTES* /*process_attributes*/,
                          const SECURITY_ATTRIBUTES* /*thread_attributes*/, BOOL inherit_handles,
                          DWORD creation_flags, void* environment, const wchar_t* current_directory,
                          STARTUPINFOW* startup_info, PROCESS_INFORMATION* process_information) {
  // Null has to be refused here, because further down it means that no token was given, and the
  // request for another user would be lost.
  if (token == nullptr || token == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  return create_process(token, -1, application_name, command_line, inherit_handles, creation_flags,
                        environment, current_directory, startup_info, process_information);
}

}  // namespace win

namespace standins {

// Starts a program from a file the caller already holds open. The name and command line go through
// the same checks as in CreateProcessW, so one of them must still give a program path that can be
// converted, besides the arguments.
win::BOOL create_process_from_descriptor(int program_fd, const wchar_t* application_name,
                                         wchar_t* command_line,
                                         const win::SECURITY_ATTRIBUTES* /*process_attributes*/,
                                         const win::SECURITY_ATTRIBUTES* /*thread_attributes*/,
                                         win::BOOL inherit_handles, win::DWORD creation_flags,
                                         void* environment, const wchar_t* current_directory,
                                         win::STARTUPINFOW* startup_info,
                                         win::PROCESS_INFORMATION* process_information) {
  // A negative descriptor would otherwise be taken as the request to start the program by name.
  if (program_fd < 0) return win::fail(win::ERROR_INVALID_HANDLE);
  return create_process(nullptr, program_fd, application_name, command_line, inherit_handles, creation_flags,
                        environment, current_directory, startup_info, process_information);
}

win::BOOL create_process_as_user_from_descriptor(win::HANDLE token, int program_fd,
                                                 const wchar_t* application_name, wchar_t* command_line,
                                                 const win::SECURITY_ATTRIBUTES* /*process_attributes*/,
                                                 const win::SECURITY_ATTRIBUTES* /*thread_attributes*/,
                                                 win::BOOL inherit_handles, win::DWORD creation_flags,
                                                 void* environment, const wchar_t* current_directory,
                                                 win::STARTUPINFOW* startup_info,
                                                 win::PROCESS_INFORMATION* process_information) {
  // Both values have a "not given" form in create_process, so each is checked before the call;
  // otherwise a bad one would quietly select a different way to start.
  if (token == nullptr || token == win::INVALID_HANDLE_VALUE || program_fd < 0)
    return win::fail(win::ERROR_INVALID_HANDLE);
  return create_process(token, program_fd, application_name, command_line, inherit_handles, creation_flags,
                        environment, current_directory, startup_info, process_information);
}

}  // namespace standins

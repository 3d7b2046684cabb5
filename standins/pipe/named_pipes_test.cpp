/*
 * Checks that pipe handles backed by AF_UNIX stream sockets act like Windows named pipes in their
 * names, process ids, byte exchange and error numbers. A listener binds a socket file in the pipe
 * folder, open_pipe connects to it by name, and accept returns the server's end; the tests then
 * use plain send and recv on the descriptors behind the handles. The folder is .system/pipe under
 * the fixture's root_ unless PipeFolder points it elsewhere. A listener has to exist before a
 * client opens its name, but the client need not wait for accept, so one thread can play both
 * sides.
 */
#include "win/named_pipes.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "standins/faults.h"
#include "standins/named_pipe.h"
#include "testing/temp_system_root.h"
#include "win/files.h"
#include "win/last_error.h"

namespace {

using standins::pipe::listener;

std::string pipe_path(const std::string& name) { return "\\\\.\\pipe\\" + name; }

// OPEN_EXISTING means that the open never creates a pipe: without a listener it fails. The caller
// closes the handle.
win::HANDLE open_pipe(const std::string& name) {
  return win::CreateFileA(pipe_path(name).c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                          win::OPEN_EXISTING, win::FILE_FLAG_OVERLAPPED, nullptr);
}

// Opens `name` and expects a failure with `error`.
void expect_open_fails(const std::string& name, win::DWORD error) {
  // Cleared first, so that a number left by an earlier call cannot pass for the result of this
  // open.
  win::SetLastError(0);
  EXPECT_EQ(open_pipe(name), win::INVALID_HANDLE_VALUE) << name;
  EXPECT_EQ(win::GetLastError(), error) << name;
}

class NamedPipeTest : public testing_support::SystemRootTest {};

TEST_F(NamedPipeTest, ClientAndServerExchangeBytesAndSeeEachOthersPid) {
  listener server("svc");
  EXPECT_EQ(server.path(), root_ / ".system/pipe/svc");
  struct stat folder {};
  ASSERT_EQ(::stat(server.path().parent_path().c_str(), &folder), 0);
  // The mask drops the file type bits that st_mode also carries; 0700 leaves the folder to its
  // owner alone.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  // Connects before anyone accepts: the kernel queues the connection on the listening socket, so
  // this does not block.
  const win::HANDLE client = open_pipe("svc");
  ASSERT_NE(client, win::INVALID_HANDLE_VALUE);
  const win::HANDLE accepted = server.accept();
  ASSERT_NE(accepted, win::INVALID_HANDLE_VALUE);

  win::DWORD pid = 0;
  ASSERT_TRUE(win::GetNamedPipeServerProcessId(client, &pid));
  // Both ends belong to this process, so each side must see the test's own pid as its peer.
  EXPECT_EQ(pid, static_cast<win::DWORD>(::getpid()));
  EXPECT_EQ(standins::pipe::peer_uid(client), ::geteuid());
  // No user id at all, rather than 0, which would read as root.
  EXPECT_EQ(standins::pipe::peer_uid(nullptr), std::nullopt);
  pid = 0;
  ASSERT_TRUE(win::GetNamedPipeClientProcessId(accepted, &pid));
  EXPECT_EQ(pid, static_cast<win::DWORD>(::getpid()));

  // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the whole test
  // process.
  ASSERT_EQ(::send(standins::pipe::descriptor(client), "abc", 3, MSG_NOSIGNAL), 3);
  // One byte more than is received: the fourth stays zero and ends the string for EXPECT_STREQ.
  char received[4] = {};
  // A stream socket may deliver fewer bytes than asked for; MSG_WAITALL waits for all three.
  ASSERT_EQ(::recv(standins::pipe::descriptor(accepted), received, 3, MSG_WAITALL), 3);
  EXPECT_STREQ(received, "abc");

  EXPECT_TRUE(win::CloseHandle(client));
  EXPECT_EQ(::recv(standins::pipe::descriptor(accepted), received, 1, 0), 0) << "the client's close is seen";
  EXPECT_TRUE(win::CloseHandle(accepted));
}

// A socket file that nobody listens on, as a crashed server leaves it.
void make_stale_socket(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short of the array, so the path stays
  // terminated.
  path.native().copy(address.sun_path, sizeof(address.sun_path) - 1);
  // bind creates the socket file and closing the descriptor does not remove it. As listen was
  // never called, a later connect finds the file but is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// A missing socket file and a file without a listener must look the same to a client: in both
// cases there is no such pipe.
TEST_F(NamedPipeTest, OpenFailuresGiveTheWindowsNumbers) {
  expect_open_fails("absent", win::ERROR_FILE_NOT_FOUND);
  make_stale_socket(root_ / ".system/pipe/stale");
  expect_open_fails("stale", win::ERROR_FILE_NOT_FOUND);
  // An empty name, the folder itself, its parent and names with either kind of separator are
  // refused as malformed, not looked up, so a name cannot lead out of the pipe folder.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) expect_open_fails(bad, win::ERROR_BAD_PATHNAME);

  win::DWORD pid = 0;
  EXPECT_FALSE(win::GetNamedPipeServerProcessId(nullptr, &pid));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

TEST_F(NamedPipeTest, TheConnectFaultPointRefusesALivePipe) {
  listener server("svc");
  {
    // No error number is given here, and the open is expected to report ERROR_PIPE_BUSY; the next
    // block gives 5 and expects 5.
    const auto busy = standins::faults::arm(standins::faults::pipe_connect, {.match = "svc", .times = 1});
    expect_open_fails("svc", win::ERROR_PIPE_BUSY);
  }
  {
    // Nothing listens on "other", so an ordinary open would give ERROR_FILE_NOT_FOUND; getting 5
    // shows that the fault point answered.
    const auto denied = standins::faults::arm(standins::faults::pipe_connect, {.match = "other", .error = 5});
    expect_open_fails("other", 5);
    const win::HANDLE client = open_pipe("svc");  // a name the armed point does not match connects
    ASSERT_NE(client, win::INVALID_HANDLE_VALUE);
    win::CloseHandle(client);
  }
}

TEST_F(NamedPipeTest, ListenerReplacesAStaleSocketButNotALiveOne) {
  make_stale_socket(root_ / ".system/pipe/svc");
  // A bind fails on a path that already exists, so the listener has to remove the dead socket file
  // first.
  listener server("svc");
  const win::HANDLE client = open_pipe("svc");
  EXPECT_NE(client, win::INVALID_HANDLE_VALUE);
  win::CloseHandle(client);
  try {
    listener second("svc");
    FAIL() << "a live pipe was taken over";
  } catch (const std::system_error& error) {
    // The exception's code carries the Windows number as its value, the same one a client gets
    // from a full pipe.
    EXPECT_EQ(error.code().value(), static_cast<int>(win::ERROR_PIPE_BUSY));
  }
  EXPECT_TRUE(std::filesystem::exists(server.path())) << "the live server keeps its socket";
}

TEST_F(NamedPipeTest, FullBacklogIsBusyUntilTheServerAccepts) {
  // With a backlog of 0 Linux still queues one connection, because the queue counts as full only
  // when its length exceeds the backlog. So `first` fits and the next open is refused.
  listener server("busy", /*backlog=*/0);
  const win::HANDLE first = open_pipe("busy");
  ASSERT_NE(first, win::INVALID_HANDLE_VALUE);
  expect_open_fails("busy", win::ERROR_PIPE_BUSY);
  win::SetLastError(0);
  EXPECT_FALSE(win::WaitNamedPipeA(pipe_path("busy").c_str(), 0));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SEM_TIMEOUT);

  // Taking `first` out of the queue frees its one place, which lets the wait below succeed.
  const win::HANDLE accepted = server.accept();
  EXPECT_TRUE(win::WaitNamedPipeA(pipe_path("busy").c_str(), 0));
  // The probe holds the queue's only place until it is accepted; without this call the second open
  // would find the pipe busy again.
  const win::HANDLE probe = server.accept();  // the wait's probe: a connection without data
  char byte = 0;
  EXPECT_EQ(::recv(standins::pipe::descriptor(probe), &byte, 1, 0), 0);
  const win::HANDLE second = open_pipe("busy");
  EXPECT_NE(second, win::INVALID_HANDLE_VALUE);

  win::SetLastError(0);
  EXPECT_FALSE(win::WaitNamedPipeA(pipe_path("absent").c_str(), 0));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  for (win::HANDLE h : {first, accepted, probe, second}) win::CloseHandle(h);
}

TEST_F(NamedPipeTest, ShutDownWakesAWaitingAccept) {
  listener server("quit");
  // The thread may reach accept before or after the shutdown. Both orders must give
  // INVALID_HANDLE_VALUE, so no synchronisation is needed.
  std::thread waiter([&] { EXPECT_EQ(server.accept(), win::INVALID_HANDLE_VALUE); });
  server.shutdown();
  waiter.join();
  // The listener still exists here, so it was shutdown and not the destructor that removed the
  // socket file.
  EXPECT_FALSE(std::filesystem::exists(server.path()));
  expect_open_fails("quit", win::ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedPipeTest, ShutDownEndsClientsThatWereNeverAccepted) {
  listener server("unaccepted");
  const win::HANDLE waiting = open_pipe("unaccepted");
  ASSERT_NE(waiting, win::INVALID_HANDLE_VALUE);
  server.shutdown();
  // The client reads end of file at once, not when the listener object is destroyed later.
  char byte = 0;
  // With MSG_DONTWAIT a connection that is still open would give -1 instead of blocking, so 0
  // proves that the end of file is already there.
  EXPECT_EQ(::recv(standins::pipe::descriptor(waiting), &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_EQ(server.accept(), win::INVALID_HANDLE_VALUE) << "nothing is handed out after shutdown";
  win::CloseHandle(waiting);
}

// Points the pipe folder elsewhere for one test (set before threads start).
class PipeFolder {
 public:
  // Declare the object before the listener and keep it alive through each open that must look in
  // the same folder.
  explicit PipeFolder(const std::filesystem::path& folder) { ::setenv("NORV_PIPE_DIR", folder.c_str(), 1); }
  ~PipeFolder() { ::unsetenv("NORV_PIPE_DIR"); }
};

// The pipe folder is used only as a real folder of the server's account, given its mode through
// its own descriptor: a link at its name, or another account's folder there, is refused, and the
// folder a link names keeps its mode and gets no socket.
TEST_F(NamedPipeTest, ALinkOrAnotherAccountsFolderInPlaceOfThePipeFolderIsRefused) {
  constexpr uid_t kNobody = 65534;
  const auto target = root_ / "target";
  std::filesystem::create_directory(target);
  // Set by chmod because the umask affects the mode of a new folder. 0755 also differs from the
  // 0700 a listener gives its folder, so a changed mode would show.
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  const auto linked = root_ / "linked-pipes";
  std::filesystem::create_directory_symlink(target, linked);
  const auto nobodys = root_ / "nobodys-pipes";
  std::filesystem::create_directory(nobodys);
  ASSERT_EQ(::chmod(nobodys.c_str(), 0755), 0);
  // Giving a folder away needs root or CAP_CHOWN; without it the test stops here.
  ASSERT_EQ(::chown(nobodys.c_str(), kNobody, kNobody), 0);

  // Each pair names the folder to listen in and the folder to inspect afterwards: for the link
  // that is its target, for the other account's folder the folder itself.
  for (const auto& [folder, judged] : {std::pair{linked, target}, std::pair{nobodys, nobodys}}) {
    SCOPED_TRACE(folder.string());
    const PipeFolder pipes(folder);
    try {
      listener refused("svc");
      // ADD_FAILURE records the failure without leaving the test, so the mode and the contents are
      // still checked.
      ADD_FAILURE() << "listened in " << folder;
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), static_cast<int>(win::ERROR_ACCESS_DENIED));
    }
    struct stat info {};
    ASSERT_EQ(::stat(judged.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_TRUE(std::filesystem::is_empty(judged));
  }
}

// The socket is removed through the folder it was bound in: a link put in place of the folder
// meanwhile leads the removal nowhere else.
TEST_F(NamedPipeTest, TheSocketIsRemovedFromTheFolderItWasBoundIn) {
  const auto folder = root_ / "pipes";
  const auto moved = root_ / "pipes-moved";
  const auto other = root_ / "other";
  std::filesystem::create_directory(other);
  // Has the same file name as the socket, so a removal by path through the new link would delete
  // it.
  root_.write_file("other/svc", "not the socket");
  const PipeFolder pipes(folder);
  listener server("svc");
  // The bound socket moves along with its folder, while the old path soon leads to `other`.
  std::filesystem::rename(folder, moved);
  std::filesystem::create_directory_symlink(other, folder);

  server.shutdown();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(moved / "svc")));
  EXPECT_EQ(root_.read_file("other/svc"), "not the socket");
}

TEST_F(NamedPipeTest, PathsPastTheSocketLimitGoThroughTheFolderDescriptor) {
  // The two names and their separators alone take 122 characters, more than sun_path holds, while
  // each name stays within the usual limit of 255.
  const auto deep = root_ / std::string(60, 'd') / std::string(60, 'e');
  std::filesystem::create_directories(deep);
  const PipeFolder folder(deep);
  listener server("long");
  ASSERT_GT(server.path().native().size(), 108u);
  EXPECT_EQ(server.path(), deep / "long");
  const win::HANDLE client = open_pipe("long");
  ASSERT_NE(client, win::INVALID_HANDLE_VALUE);
  const win::HANDLE accepted = server.accept();
  win::DWORD pid = 0;
  EXPECT_TRUE(win::GetNamedPipeClientProcessId(accepted, &pid));
  EXPECT_EQ(pid, static_cast<win::DWORD>(::getpid()));
  win::CloseHandle(client);
  win::CloseHandle(accepted);

  // Even the short form is too long: "/proc/self/fd/" has 14 characters, a descriptor number and a
  // slash add at least 2, and the name makes it 116 or more, where 107 fit.
  const std::string too_long(100, 'n');
  expect_open_fails(too_long, win::ERROR_FILENAME_EXCED_RANGE);
  try {
    listener refused(too_long);
    FAIL() << "bound a name that does not fit";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), static_cast<int>(win::ERROR_FILENAME_EXCED_RANGE));
  }
}

TEST_F(NamedPipeTest, ReleasedDescriptorOutlivesTheHandle) {
  listener server("rel");
  const win::HANDLE client = open_pipe("rel");
  const win::HANDLE accepted = server.accept();
  // From here on the test owns the descriptor and must close it itself.
  const int fd = standins::pipe::release_descriptor(client);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(standins::pipe::release_descriptor(client), -1) << "released once";
  win::DWORD pid = 0;
  // The peer's pid was stored when the connection was made, so the query needs no descriptor.
  EXPECT_TRUE(win::GetNamedPipeServerProcessId(client, &pid)) << "the handle still answers";
  EXPECT_TRUE(win::CloseHandle(client));
  ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1) << "closing the handle left the socket open";
  ::close(fd);
  win::CloseHandle(accepted);
}

TEST(PipeErrors, SocketErrorsReadAsWindowsNumbers) {
  // Codes are told apart by category as well as value: asio's eof and the system's ENOENT are both
  // 2, yet one becomes ERROR_BROKEN_PIPE and the other 10002. Only 1 to 3 are moved up by 10000;
  // EIO passes unchanged.
  const struct {
    std::error_code error;
    win::DWORD expected;
  } cases[] = {
      {{}, 0},
      {asio::error::eof, win::ERROR_BROKEN_PIPE},
      {asio::error::broken_pipe, win::ERROR_BROKEN_PIPE},
      {asio::error::connection_reset, win::ERROR_BROKEN_PIPE},
      {asio::error::operation_aborted, win::ERROR_OPERATION_ABORTED},
      {asio::error::bad_descriptor, win::ERROR_INVALID_HANDLE},
      {std::error_code(EPERM, std::system_category()), 10001},
      {std::error_code(ENOENT, std::system_category()), 10002},
      {std::error_code(ESRCH, std::system_category()), 10003},
      {asio::error::already_open, 10001},
      {std::error_code(EIO, std::system_category()), static_cast<win::DWORD>(EIO)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(standins::pipe::windows_error(c.error), c.expected) << c.error.message();
}

TEST_F(NamedPipeTest, OpenOfAPathOutsideThePipeNamespaceOpensTheFile) {
  const auto file = root_.write_file("files/app.exe", "bytes");
  const win::HANDLE handle = win::CreateFileA(file.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                              win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, win::INVALID_HANDLE_VALUE);
  // A descriptor of -1 is how callers tell a file handle from a pipe handle.
  EXPECT_EQ(standins::pipe::descriptor(handle), -1) << "a file, not a pipe";
  win::CloseHandle(handle);
  win::SetLastError(0);
  EXPECT_EQ(win::CreateFileA((root_ / "files/missing.exe").c_str(), win::GENERIC_READ, 0, nullptr,
                             win::OPEN_EXISTING, 0, nullptr),
            win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
}

}  // namespace

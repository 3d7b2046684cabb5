// Named mutexes and events across threads and processes: create-or-open, namespaces, thread
// ownership and abandonment, event types, and who may set an event.

#include "win/synch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "process_test_support.h"
#include "standins/clock.h"
#include "standins/identity.h"
#include "standins/machine_record.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"
#include "win/last_error.h"
#include "win/security.h"
#include "win/security_identity.h"
#include "win/waits.h"

namespace {

using standins::testing::started_child;

// Fixture for tests that need a second process. The helper acts under an account and session of
// its own and hands its result back as its exit code: the last error of a create, 0 or the error
// of a set, or the result of a wait. ready_ and release_ are built from root_, which the base
// class has constructed by then.
class NamedObjects : public testing_support::SystemRootTest {
 protected:
  // Starts the helper as `account` in `session`.
  static bool start_helper(started_child& child, const std::vector<std::string>& arguments,
                           const std::string& account = "alice", int session = 1) {
    // Account and session reach the helper through its environment, so one test can act as alice
    // in session 1 and bob in session 2 while its own identity stays unchanged.
    standins::spawn_options options;
    options.environment = std::vector<std::string>{"NORV_IDENTITY=" + account, "NORV_SESSION=" + std::to_string(session)};
    return standins::spawn(OBJECT_HELPER, arguments, options, &child.info);
  }
  static win::DWORD run_helper(const std::vector<std::string>& arguments, const std::string& account = "alice",
                               int session = 1) {
    started_child child;
    // 0xFA11 marks a helper that never started. No test here expects it, so a failed spawn shows
    // as a mismatch and cannot pass for a real error code.
    if (!start_helper(child, arguments, account, session)) return 0xFA11;
    return child.exit_code();
  }
  // Starts a helper that takes the mutex `name`; returns once it holds it.
  void start_holder(started_child& child, const std::string& name) {
    // The ASSERT macros leave the enclosing function without a value, so this helper has to return
    // void.
    ASSERT_TRUE(start_helper(child, {"hold-mutex", name, ready_.string(), release_.string()}));
    // The ready file is the handshake. Without waiting for it, the test could take the mutex
    // before the helper does and see no contention at all.
    ASSERT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::exists(ready_); }));
  }

  const std::filesystem::path ready_ = root_ / "ready";
  const std::filesystem::path release_ = root_ / "release";
};

// Owns one handle and closes it at the end of the scope; null is skipped, so a failed create needs
// no special case. Do not copy a guard, since both copies would close the same handle. To close
// early, swap the handle for nullptr first, as the tests do with std::exchange.
struct handle_guard {
  win::HANDLE handle;
  ~handle_guard() {
    if (handle) win::CloseHandle(handle);
  }
};

TEST_F(NamedObjects, CreateOrOpenAnswersWhetherTheObjectAlreadyLivedInItsNamespace) {
  handle_guard first{win::CreateMutexA(nullptr, win::FALSE, "Local\\shared")};
  ASSERT_NE(first.handle, nullptr);
  // A create that succeeds also reports through the last error: 0 for a new object,
  // ERROR_ALREADY_EXISTS for one it opened. The check must therefore come before any other call
  // that may set it.
  EXPECT_EQ(win::GetLastError(), 0u);

  // "Local\" and no prefix name the session's namespace; "Global\" is another one.
  handle_guard same{win::CreateMutexA(nullptr, win::FALSE, "shared")};
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  handle_guard global{win::CreateMutexA(nullptr, win::FALSE, "Global\\shared")};
  EXPECT_EQ(win::GetLastError(), 0u);

  // A mutex and an event of one name conflict.
  EXPECT_EQ(win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"shared"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);

  // The object ends with its last handle: creating it again starts afresh.
  win::CloseHandle(std::exchange(first.handle, nullptr));
  // Both handles to the session's object have to go before the name is free; `global` may stay
  // open because it names a different object. The exchange leaves null in the guard, so its
  // destructor does not close the handle again.
  win::CloseHandle(std::exchange(same.handle, nullptr));
  handle_guard again{win::CreateMutexA(nullptr, win::FALSE, "shared")};
  EXPECT_EQ(win::GetLastError(), 0u);
}

TEST_F(NamedObjects, LocalNamesArePerSessionAndGlobalNamesAreShared) {
  // Both events stay open while the helpers run. An object ends with its last handle, so closing
  // them early would turn the expected ERROR_ALREADY_EXISTS into 0.
  handle_guard local{win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"Local\\family_activate")};
  handle_guard global{win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"Global\\family_lockdown")};
  ASSERT_NE(local.handle, nullptr);
  ASSERT_NE(global.handle, nullptr);

  EXPECT_EQ(run_helper({"create-event", "Local\\family_activate"}, "alice", 1), win::ERROR_ALREADY_EXISTS);
  // Session 2 has its own Local namespace, so the name that was taken in session 1 is new here.
  EXPECT_EQ(run_helper({"create-event", "Local\\family_activate"}, "bob", 2), 0u);
  EXPECT_EQ(run_helper({"create-event", "Global\\family_lockdown"}, "bob", 2), win::ERROR_ALREADY_EXISTS);
  // Waiting by name only opens an event and does not create one, so an absent name is an error and
  // not a timeout.
  EXPECT_EQ(run_helper({"wait-event", "Global\\absent", "0"}), win::ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedObjects, AMutexIsRecursiveAndOnlyItsOwnerThreadReleasesIt) {
  handle_guard mutex{win::CreateMutexA(nullptr, win::FALSE, "recursive")};
  ASSERT_EQ(win::WaitForSingleObject(mutex.handle, 0), win::WAIT_OBJECT_0);
  // The owner's second wait succeeds at once and raises the hold count to 2, so two releases are
  // needed before another thread can get in.
  ASSERT_EQ(win::WaitForSingleObject(mutex.handle, 0), win::WAIT_OBJECT_0);

  // The latches fix the order: first release, probe by the other thread, second release, final
  // wait. The other thread's first two calls are left unordered against the first release on
  // purpose, since the mutex is held with a count of 2 or 1 and the answers are the same.
  std::latch released_once(1);
  std::latch probed(1);
  std::latch released_twice(1);
  win::DWORD while_held = 0, release_error = 0, after_one = 0, after_both = 0;
  std::thread other([&] {
    // The other thread opens a handle of its own, which shows that ownership belongs to the thread
    // and that holding a valid handle gives no right to release.
    handle_guard own{win::CreateMutexA(nullptr, win::FALSE, "recursive")};
    while_held = win::WaitForSingleObject(own.handle, 0);
    release_error = win::ReleaseMutex(own.handle) ? 0 : win::GetLastError();
    released_once.wait();
    after_one = win::WaitForSingleObject(own.handle, 0);
    probed.count_down();
    released_twice.wait();
    // The mutex should be free by now; the five seconds are only an upper bound, so that a broken
    // release fails the test instead of hanging it.
    after_both = win::WaitForSingleObject(own.handle, 5000);
    win::ReleaseMutex(own.handle);
  });
  win::ReleaseMutex(mutex.handle);
  released_once.count_down();
  // The second release must wait for the probe. Otherwise the probe could find the mutex already
  // free and after_one would not be a timeout.
  probed.wait();
  EXPECT_TRUE(win::ReleaseMutex(mutex.handle));
  released_twice.count_down();
  other.join();

  // The results are compared only after the join, when the other thread can no longer write them.
  EXPECT_EQ(while_held, win::WAIT_TIMEOUT);
  EXPECT_EQ(release_error, win::ERROR_NOT_OWNER);
  EXPECT_EQ(after_one, win::WAIT_TIMEOUT);
  EXPECT_EQ(after_both, win::WAIT_OBJECT_0);
}

TEST_F(NamedObjects, AMutexCreatedWithInitialOwnershipBelongsToItsCreator) {
  // The handle asks for SYNCHRONIZE alone, and the release by the owner below is still expected to
  // work.
  handle_guard mutex{win::CreateMutexExW(nullptr, L"Global\\single", win::CREATE_MUTEX_INITIAL_OWNER, win::SYNCHRONIZE)};
  ASSERT_NE(mutex.handle, nullptr);
  // The probe needs a thread of its own: a wait by the creator would succeed, because the mutex is
  // recursive.
  std::thread([&] { EXPECT_EQ(win::WaitForSingleObject(mutex.handle, 0), win::WAIT_TIMEOUT); }).join();
  EXPECT_TRUE(win::ReleaseMutex(mutex.handle));
  // Initial ownership counts as a single hold, so the first release frees the mutex and the second
  // finds a caller that owns nothing.
  EXPECT_FALSE(win::ReleaseMutex(mutex.handle));
  EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_OWNER);
}

TEST_F(NamedObjects, AThreadThatEndsHoldingAMutexAbandonsItToTheNextTaker) {
  handle_guard mutex{win::CreateMutexA(nullptr, win::FALSE, "left")};
  // The join makes sure the thread has ended, still holding the mutex, before the next wait. The
  // handle stays open in this process, so the object outlives its owner.
  std::thread([&] { EXPECT_EQ(win::WaitForSingleObject(mutex.handle, 0), win::WAIT_OBJECT_0); }).join();
  // WAIT_ABANDONED still grants ownership; it differs from WAIT_OBJECT_0 only in telling the taker
  // that the last owner never released.
  EXPECT_EQ(win::WaitForSingleObject(mutex.handle, 0), win::WAIT_ABANDONED);
  // The taker holds it now: another thread cannot, and after a release it is plainly free.
  std::thread([&] { EXPECT_EQ(win::WaitForSingleObject(mutex.handle, 0), win::WAIT_TIMEOUT); }).join();
  EXPECT_TRUE(win::ReleaseMutex(mutex.handle));
  // Abandonment is reported once: after a proper release the next taker gets WAIT_OBJECT_0. This
  // thread releases before it ends, so it does not abandon the mutex in its turn.
  std::thread([&] {
    EXPECT_EQ(win::WaitForSingleObject(mutex.handle, 0), win::WAIT_OBJECT_0);
    win::ReleaseMutex(mutex.handle);
  }).join();
}

TEST_F(NamedObjects, AnotherProcessHoldsTheMutexUntilItReleasesIt) {
  started_child holder;
  start_holder(holder, "Global\\across");
  EXPECT_EQ(root_.read_file("ready"), "0");
  handle_guard mutex{win::CreateMutexA(nullptr, win::FALSE, "Global\\across")};
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  // The helper holds the mutex until the release file appears, so this wait has to run out.
  EXPECT_EQ(win::WaitForSingleObject(mutex.handle, 50), win::WAIT_TIMEOUT);

  std::ofstream(release_.string()) << "go";
  // WAIT_OBJECT_0, and not WAIT_ABANDONED, shows that the helper released the mutex itself before
  // it exited. The 20 seconds only bound a failure.
  EXPECT_EQ(win::WaitForSingleObject(mutex.handle, 20000), win::WAIT_OBJECT_0);
  EXPECT_EQ(holder.exit_code(), 0u);
  EXPECT_TRUE(win::ReleaseMutex(mutex.handle));
}

TEST_F(NamedObjects, AHolderKilledWithoutReleasingGivesWaitAbandoned) {
  started_child holder;
  start_holder(holder, "killed");
  // This handle must be open before the kill. If the holder had the only one, the object would end
  // with it, and a later create would give a fresh mutex that nobody had abandoned.
  handle_guard mutex{win::CreateMutexA(nullptr, win::FALSE, "killed")};
  ASSERT_TRUE(win::TerminateProcess(holder.info.hProcess, 9));
  // The wait is long because the holder's death may take a moment to be noticed; it should return
  // as soon as the mutex is given up.
  EXPECT_EQ(win::WaitForSingleObject(mutex.handle, 20000), win::WAIT_ABANDONED);
  std::thread([&] { EXPECT_EQ(win::WaitForSingleObject(mutex.handle, 0), win::WAIT_TIMEOUT); }).join();
  EXPECT_TRUE(win::ReleaseMutex(mutex.handle));
}

TEST_F(NamedObjects, EventsKeepTheirTypeAndStateAndWake) {
  // The second argument selects manual reset and the third the initial state: this event resets
  // itself and starts set, while the next one is manual and starts clear.
  handle_guard automatic{win::CreateEventW(nullptr, win::FALSE, win::TRUE, L"auto")};
  handle_guard manual{win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"manual")};
  // Opening an existing event keeps the creator's type and state, whatever the opener asks.
  handle_guard manual_again{win::CreateEventW(nullptr, win::FALSE, win::TRUE, L"manual")};
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  // The reopen asked for an event that starts set. A timeout shows that the request did not signal
  // the existing one.
  EXPECT_EQ(win::WaitForSingleObject(manual_again.handle, 0), win::WAIT_TIMEOUT);

  // Auto-reset: the first wait takes the signal, the second finds it cleared.
  EXPECT_EQ(win::WaitForSingleObject(automatic.handle, 0), win::WAIT_OBJECT_0);
  EXPECT_EQ(win::WaitForSingleObject(automatic.handle, 0), win::WAIT_TIMEOUT);

  // Manual reset: stays set for every waiter until reset.
  ASSERT_TRUE(win::SetEvent(manual.handle));
  EXPECT_EQ(win::WaitForSingleObject(manual_again.handle, 0), win::WAIT_OBJECT_0);
  // A second successful wait proves the event is still manual. Had the reopen turned it into an
  // auto-reset event, the wait just before would have used up the signal.
  EXPECT_EQ(win::WaitForSingleObject(manual.handle, 0), win::WAIT_OBJECT_0);
  ASSERT_TRUE(win::ResetEvent(manual.handle));
  EXPECT_EQ(win::WaitForSingleObject(manual.handle, 0), win::WAIT_TIMEOUT);

  // A waiting thread wakes when another sets the event.
  std::latch waiting(1);
  win::DWORD woken = 0;
  std::thread waiter([&] {
    // The latch says only that the thread is about to wait. That is enough: an auto-reset event
    // stays set until a wait takes it, so the result is the same if SetEvent comes first. The
    // event was left clear above, so the waiter cannot return early.
    waiting.count_down();
    woken = win::WaitForSingleObject(automatic.handle, 20000);
  });
  waiting.wait();
  win::SetEvent(automatic.handle);
  waiter.join();
  EXPECT_EQ(woken, win::WAIT_OBJECT_0);

  // Unnamed events live in this process.
  handle_guard unnamed{win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr)};
  EXPECT_EQ(win::WaitForSingleObject(unnamed.handle, 0), win::WAIT_TIMEOUT);
  win::SetEvent(unnamed.handle);
  EXPECT_EQ(win::WaitForSingleObject(unnamed.handle, 0), win::WAIT_OBJECT_0);
}

TEST_F(NamedObjects, OnlyTheCreatorOrAnAdministratorSetsAnEventButAnyoneWaits) {
  root_.run_as("alice");
  handle_guard event{win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"Global\\alice_shutdown")};
  // The file is closed to other users of the host, yet bob's wait below works. The mode is
  // therefore not what separates the accounts; the refusal to set has to come from a check of the
  // creator.
  EXPECT_EQ(std::filesystem::status(root_ / ".system/objects/global/alice_shutdown.event").permissions(),
            std::filesystem::perms(0600));

  EXPECT_EQ(run_helper({"set-event", "Global\\alice_shutdown"}, "bob", 2), win::ERROR_ACCESS_DENIED);
  // The timeout also shows that bob's refused set left the event clear; after SYSTEM sets it, the
  // same wait succeeds.
  EXPECT_EQ(run_helper({"wait-event", "Global\\alice_shutdown", "0"}, "bob", 2), win::WAIT_TIMEOUT);
  EXPECT_EQ(run_helper({"set-event", "Global\\alice_shutdown"}, "SYSTEM", 0), 0u);
  EXPECT_EQ(run_helper({"wait-event", "Global\\alice_shutdown", "0"}, "bob", 2), win::WAIT_OBJECT_0);
}

// One attempt by a helper to create an event: who asks, from which session and under which name.
struct GlobalCreate {
  const char* account;
  int session;
  const char* name;
  win::DWORD error;  // the create's last error
};

TEST_F(NamedObjects, OnlyElevatedIdentitiesAndSessionZeroCreateGlobalObjects) {
  // Several rows reuse one name and still expect 0. That works because each helper's event ends
  // with its process, so the next row finds the name free. The two bob rows for the Global name
  // differ only in session, which shows that the session alone can grant the right.
  const GlobalCreate cases[] = {
      {"bob", 1, "Global\\fam_lockdown", win::ERROR_ACCESS_DENIED},
      {"bob", 0, "Global\\fam_lockdown", 0},  // a service of session 0
      {"alice", 1, "Global\\fam_lockdown", 0},
      {"SYSTEM", 0, "Global\\fam_lockdown", 0},
      {"bob", 1, "Local\\fam_activate", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_helper({"create-event", c.name}, c.account, c.session), c.error)
        << c.account << " " << c.session;

  // Opening one that exists needs no such right; mutexes follow the same rule.
  handle_guard alices{win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"Global\\fam_lockdown")};
  // This is the request refused in the first row; the only difference is that alice's event now
  // exists, so it becomes an open.
  EXPECT_EQ(run_helper({"create-event", "Global\\fam_lockdown"}, "bob", 1), win::ERROR_ALREADY_EXISTS);
  standins::set_thread_account("bob");
  const win::HANDLE bobs_mutex = win::CreateMutexA(nullptr, win::FALSE, "Global\\bobs");
  // Read the error before the account is switched back, so that the switch cannot disturb it.
  const win::DWORD error = win::GetLastError();
  standins::set_thread_account(std::nullopt);
  EXPECT_EQ(bobs_mutex, nullptr);
  EXPECT_EQ(error, win::ERROR_ACCESS_DENIED);
}

TEST_F(NamedObjects, ObjectFilesAndTheirFoldersAreOpenToTheirOwnerAlone) {
  // A namespace folder that an older root left open to others is narrowed as well.
  std::filesystem::create_directories(root_ / ".system/objects/global");
  std::filesystem::permissions(root_ / ".system/objects", std::filesystem::perms(0755));
  std::filesystem::permissions(root_ / ".system/objects/global", std::filesystem::perms(0755));
  // Creating the objects is what must narrow the two folders loosened above from 0755 to 0700.
  handle_guard mutex{win::CreateMutexA(nullptr, win::FALSE, "Global\\private")};
  handle_guard event{win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"Local\\private")};
  ASSERT_NE(mutex.handle, nullptr);
  ASSERT_NE(event.handle, nullptr);

  // Global names live in the folder global and this process's Local names in session-1; the file
  // suffix gives the kind of object. Folders keep the execute bit, without which their owner could
  // not reach the files inside.
  const std::pair<const char*, unsigned> expected[] = {
      {".system/objects", 0700},
      {".system/objects/global", 0700},
      {".system/objects/session-1", 0700},
      {".system/objects/global/.lock", 0600},
      {".system/objects/session-1/.lock", 0600},
      {".system/objects/global/private.mutex", 0600},
      {".system/objects/session-1/private.event", 0600},
  };
  for (const auto& [path, mode] : expected)
    EXPECT_EQ(std::filesystem::status(root_ / path).permissions(), std::filesystem::perms(mode)) << path;
}

TEST_F(NamedObjects, ANamespaceLockHeldElsewhereFailsTheCreateAfterABoundedWait) {
  // Creating an object first brings the namespace's .lock file into being, so that the open below
  // has something to lock.
  handle_guard first{win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"Global\\first")};
  ASSERT_NE(first.handle, nullptr);
  // flock ties a lock to the open file description, so this separate open competes with the
  // library's own lock even inside one process. Read-only access is enough for it.
  const int holder = open((root_ / ".system/objects/global/.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // LOCK_NB makes this fail at once if the library were still holding the lock after its create
  // returned.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  {
    // Both time readings and the create use the virtual clock, so the five seconds are counted
    // without having to pass in real time.
    const auto virtual_time = standins::clock::use_virtual();
    const auto started = standins::clock::steady::now();
    EXPECT_EQ(win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"Global\\second"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_TIMEOUT);
    const auto waited = standins::clock::steady::now() - started;
    // The create must wait out its full five seconds, but end less than one second later.
    EXPECT_GE(waited, std::chrono::seconds(5));
    EXPECT_LT(waited, std::chrono::seconds(6));
    // The session's namespace has a lock of its own.
    handle_guard local{win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"Local\\third")};
    EXPECT_NE(local.handle, nullptr);
  }
  // Closing the only descriptor drops the flock, so the same create that timed out can now
  // succeed.
  close(holder);
  handle_guard second{win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"Global\\second")};
  EXPECT_NE(second.handle, nullptr);
}

// Standard accounts whose names a reader going word by word would cut short ("Ann Lee" as "Ann",
// another account's whole name) or misread (digits, colons, blanks at either end).
struct NamedAccount {
  const char* name;
  const char* sid;
};
// The distinct SIDs expose a misread name: if "Ann Lee" were cut at its blank, the owner would
// come back with the SID ending in 1011 instead of 1010.
constexpr NamedAccount kAccountsWithBlanks[] = {
    {"Ann Lee", "S-1-5-21-1000-1000-1000-1010"},
    {"Ann", "S-1-5-21-1000-1000-1000-1011"},
    {"7:Ann Lee 1 1", "S-1-5-21-1000-1000-1000-1012"},
    {" Ann Lee ", "S-1-5-21-1000-1000-1000-1013"},
};

void add_accounts_with_blanks(const testing_support::TempSystemRoot& root) {
  auto machine = standins::read_machine_record();
  // The groups are Everyone and Users. Adding Administrators here would let these accounts change
  // each other's events and defeat the refusals the tests check.
  for (const auto& account : kAccountsWithBlanks)
    machine["accounts"].push_back({{"name", account.name},
                                   {"sid", account.sid},
                                   {"kind", "user"},
                                   {"groups", {"S-1-1-0", "S-1-5-32-545"}}});
  root.write_file(".system/machine.json", machine.dump());
}

TEST_F(NamedObjects, AnEventsCreatorReadsBackWholeWhateverTheAccountsName) {
  add_accounts_with_blanks(root_);

  for (const auto& creator : kAccountsWithBlanks) {
    SCOPED_TRACE(creator.name);
    standins::set_thread_account(creator.name);
    // Every pass uses the same name. The guard closes the event at the end of the pass, so the
    // next account creates a new one and does not open its predecessor's.
    handle_guard event{win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"Local\\made_by_one")};
    ASSERT_NE(event.handle, nullptr);

    win::PSID owner = nullptr;
    win::PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(win::GetSecurityInfo(event.handle, win::SE_KERNEL_OBJECT, win::OWNER_SECURITY_INFORMATION,
                                   &owner, nullptr, nullptr, nullptr, &descriptor),
              win::ERROR_SUCCESS);
    // The owner SID points into the descriptor, so it is turned into text before the descriptor is
    // freed. Both the text and the descriptor are the caller's to free with LocalFree.
    wchar_t* owner_text = nullptr;
    ASSERT_TRUE(win::ConvertSidToStringSidW(owner, &owner_text));
    EXPECT_EQ(std::wstring(owner_text),
              std::wstring(creator.sid, creator.sid + std::char_traits<char>::length(creator.sid)));
    win::LocalFree(owner_text);
    win::LocalFree(descriptor);

    // Its creator sets it; every other account (a prefix of its name or not) is refused.
    EXPECT_TRUE(win::SetEvent(event.handle));
    for (const auto& other : kAccountsWithBlanks) {
      // Comparing pointers is enough here, since both loops walk the same array.
      if (other.name == creator.name) continue;
      // The handle was opened by the creator and only the thread's account changes, so the right
      // is checked at the time of the call and not when the handle was made.
      standins::set_thread_account(other.name);
      EXPECT_FALSE(win::ResetEvent(event.handle)) << other.name;
      EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED) << other.name;
    }
    standins::set_thread_account(std::nullopt);
    // The event is still set, so none of the refused resets took effect.
    EXPECT_EQ(win::WaitForSingleObject(event.handle, 0), win::WAIT_OBJECT_0);
  }
}

// A process of an older build that holds an event open may rewrite its record in the old form,
// "<manual> <signalled> <creator>", whose creator was read up to the first blank: the flags still
// count, the creator names nobody (so "Ann" is not taken for "Ann Lee").
TEST_F(NamedObjects, ARecordInTheOlderFormKeepsItsFlagsButNamesNoCreator) {
  add_accounts_with_blanks(root_);
  standins::set_thread_account("Ann Lee");
  handle_guard event{win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"Local\\older")};
  standins::set_thread_account(std::nullopt);
  ASSERT_NE(event.handle, nullptr);

  const int fd = open((root_ / ".system/objects/session-1/older.event").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The text reads as manual 1, signalled 1, creator "Ann Lee". The event was created clear, so a
  // set event later proves that this record was read.
  const std::string older = std::string("1 1 Ann Lee") + '\0';
  // The 12 bytes go in at offset 16 and leave what stands before them alone. pwrite does not
  // shorten the file, so the NUL has to mark where the text ends.
  ASSERT_EQ(pwrite(fd, older.data(), older.size(), 16), static_cast<ssize_t>(older.size()));
  close(fd);

  win::PSID owner = nullptr;
  win::PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(win::GetSecurityInfo(event.handle, win::SE_KERNEL_OBJECT, win::OWNER_SECURITY_INFORMATION, &owner,
                                 nullptr, nullptr, nullptr, &descriptor),
            win::ERROR_NONE_MAPPED);
  // "Ann" is what reading up to the first blank would give; she must not inherit the event of "Ann
  // Lee".
  standins::set_thread_account("Ann");
  EXPECT_FALSE(win::ResetEvent(event.handle));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  standins::set_thread_account(std::nullopt);
  EXPECT_EQ(win::WaitForSingleObject(event.handle, 0), win::WAIT_OBJECT_0);  // manual and set
  // The second wait succeeds only if the manual flag was read as 1; an auto-reset event would have
  // been cleared by the first.
  EXPECT_EQ(win::WaitForSingleObject(event.handle, 0), win::WAIT_OBJECT_0);
  EXPECT_TRUE(win::ResetEvent(event.handle));  // an administrator (alice) still may
  EXPECT_EQ(win::WaitForSingleObject(event.handle, 0), win::WAIT_TIMEOUT);
}

// Everything below .system/objects: paths, kinds and sizes.
std::set<std::string> objects_folder(const std::filesystem::path& root) {
  std::set<std::string> entries;
  const auto folder = root / ".system/objects";
  // A missing folder gives an empty set, so on a fresh root the comparison also catches a refused
  // create that merely makes the folder.
  if (!std::filesystem::exists(folder)) return entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const auto relative = std::filesystem::relative(entry.path(), folder).string();
    // A folder is listed as "global/" and a 12-byte file as "global/x.event 12". The set sorts the
    // entries, so the order of the directory walk does not matter.
    entries.insert(entry.is_directory() ? relative + "/"
                                        : relative + " " + std::to_string(entry.file_size()));
  }
  return entries;
}

TEST_F(NamedObjects, ARefusedGlobalCreateLeavesTheObjectsFolderAsItWas) {
  // Once on a fresh root, once beside a Global object that lives, once over a dead object's file.
  for (const char* before : {"nothing", "a live object", "a dead object's file"}) {
    SCOPED_TRACE(before);
    handle_guard alive{nullptr};
    if (std::string(before) == "a live object") {
      alive.handle = win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"Global\\alice_lives");
      ASSERT_NE(alive.handle, nullptr);
    } else if (std::string(before) == "a dead object's file") {
      // Closing the only handle at once ends the object but leaves its file behind. The refused
      // create for the same name must not reuse, resize or remove it.
      win::CloseHandle(win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"Global\\fam_lockdown"));
    }
    const auto listing = objects_folder(root_.path());

    standins::set_thread_account("bob");
    EXPECT_EQ(win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"Global\\fam_lockdown"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(win::CreateMutexA(nullptr, win::FALSE, "Global\\fam_mutex"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
    // The next pass creates its own Global object first, which would be refused if the thread were
    // still bob.
    standins::set_thread_account(std::nullopt);

    EXPECT_EQ(objects_folder(root_.path()), listing);
    if (alive.handle) win::CloseHandle(std::exchange(alive.handle, nullptr));
    // Each pass needs a fresh folder, or the leftovers of one would show up in the next. The live
    // handle is closed before its file goes.
    std::filesystem::remove_all(root_ / ".system/objects");
  }
}

}  // namespace

/*
 * Drives a shell link object through its two COM interfaces, and checks how COM and Windows
 * Runtime initialisation count on one thread. The link tests write link files below a temporary
 * root, load them through the file interface and read the target back through the link interface,
 * so both must belong to one object. One object serves a whole test, so each load replaces the
 * state left by the one before. The apartment test needs no link and runs on its own thread.
 */
#include "win/shell_link.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "standins/utf.h"
#include "testing/temp_system_root.h"
#include "win/com.h"

namespace {

std::wstring link_wide(const std::filesystem::path& p) { return *standins::utf::to_wide(p.string()); }

// A link object on a thread with COM, released at the end.
class ShellLinkLoad : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(win::CoInitialize(nullptr), win::S_OK);
    ASSERT_EQ(win::CoCreateInstance(win::CLSID_ShellLink, nullptr, win::CLSCTX_INPROC_SERVER,
                                    win::IID_IShellLinkW, reinterpret_cast<void**>(&link_)),
              win::S_OK);
    // A second interface on the same object, with a reference of its own: what `file_` loads,
    // `link_` answers for, and each needs its own Release.
    ASSERT_EQ(link_->QueryInterface(win::IID_IPersistFile, reinterpret_cast<void**>(&file_)), win::S_OK);
  }
  void TearDown() override {
    // A failed assertion in SetUp still leads here, so either pointer may be null. Both go before
    // COM is closed on the thread.
    if (file_) file_->Release();
    if (link_) link_->Release();
    win::CoUninitialize();
  }

  // Loads `link` and answers the target GetPath gives (or the failing HRESULT as text).
  std::string target_of(const std::filesystem::path& link, int size = 260) {
    // The text names the step that failed, so an expectation can tell a refused load from a target
    // that cannot be given.
    const win::HRESULT loaded = file_->Load(link_wide(link).c_str(), win::STGM_READ);
    if (loaded != win::S_OK) return "load " + std::to_string(loaded);
    if (link_->Resolve(nullptr, 0x10039) != win::S_OK) return "resolve";
    wchar_t buffer[260];
    // `size` must not exceed the 260 characters of `buffer`.
    const win::HRESULT hr = link_->GetPath(buffer, size, nullptr, win::SLGP_RELATIVEPRIORITY);
    if (hr != win::S_OK) return "path " + std::to_string(hr);
    return *standins::utf::to_utf8(buffer);
  }

  win::IShellLinkW* link_ = nullptr;
  win::IPersistFile* file_ = nullptr;
};

TEST_F(ShellLinkLoad, ReadsBackWhatSaveWroteAndConvertsWindowsTargets) {
  const auto saved = root_ / "Users/alice/Desktop/App.lnk";
  std::filesystem::create_directories(saved.parent_path());
  ASSERT_EQ(link_->SetPath(link_wide(root_ / "Program Files/App/App.exe").c_str()), win::S_OK);
  ASSERT_EQ(file_->Save(link_wide(saved).c_str(), win::TRUE), win::S_OK);

  root_.write_file("Program Files/App/Other.exe", "");
  const auto windows_form = root_.write_file(
      "links/windows.lnk", "[NorvShellLink]\r\nTarget=C:\\program files\\APP\\other.exe\r\n");
  const auto empty_target = root_.write_file("links/empty.lnk", "[NorvShellLink]\nTarget=\n");
  const auto not_a_link = root_.write_file("links/text.lnk", "just text\n");
  // The slash and 300 letters make 301 characters, more than the 260 GetPath is offered; loading
  // and resolving still succeed.
  const auto long_target =
      root_.write_file("links/long.lnk", "[NorvShellLink]\nTarget=/" + std::string(300, 'x') + "\n");

  EXPECT_EQ(target_of(saved), (root_ / "Program Files/App/App.exe").string());
  EXPECT_EQ(target_of(windows_form), (root_ / "Program Files/App/Other.exe").string())
      << "case resolved below the root";
  EXPECT_EQ(target_of(empty_target), "path 1") << "S_FALSE";
  EXPECT_EQ(target_of(long_target), "path " + std::to_string(win::HRESULT_FROM_WIN32(122)));
  // Checked before the next `target_of`, whose calls may set the last error again.
  EXPECT_EQ(win::GetLastError(), 122u);

  EXPECT_EQ(target_of(not_a_link), "load " + std::to_string(win::E_FAIL));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_DATA);
  // A failed load forgets the link loaded before it.
  EXPECT_EQ(link_->Resolve(nullptr, 0), win::E_FAIL);
  EXPECT_EQ(target_of(root_ / "links/missing.lnk"), "load " + std::to_string(win::HRESULT_FROM_WIN32(2)));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
}

TEST(ComApartments, WindowsRuntimeSharesTheThreadsComState) {
  // A fresh thread of its own, so no earlier test's state is seen.
  std::thread([] {
    EXPECT_EQ(win::RoInitialize(win::RO_INIT_MULTITHREADED), win::S_OK);
    EXPECT_EQ(win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED), win::S_FALSE);
    EXPECT_EQ(win::CoInitialize(nullptr), win::RPC_E_CHANGED_MODE);
    // Three calls, two to undo: S_FALSE counts as an initialisation, the refused
    // RPC_E_CHANGED_MODE does not.
    win::CoUninitialize();
    win::RoUninitialize();
    // Balanced: the thread may now take the other apartment.
    EXPECT_EQ(win::CoInitialize(nullptr), win::S_OK);
    EXPECT_EQ(win::RoInitialize(win::RO_INIT_MULTITHREADED), win::RPC_E_CHANGED_MODE);
    win::CoUninitialize();
  }).join();
}

}  // namespace

#pragma once
// Test support for the installer's launches: a fresh system root that trusts the test CA, a
// running program signed by "Norrvale Inc" (the signer internal checks compare with), and
// standin-tool copies signed as each case needs. Journals, events and log capture for the tests
// of detached commands and the updater installer launch.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/pki/test_pki.h"
#include "testing/temp_system_root.h"
#include "win/handles.h"
#include "win/synch.h"
#include "win/wintrust.h"

namespace norv::installer::test {

namespace pki = testing_support::pki;

// Who signs a tool copy.
enum class signer { none, product, other_publisher, untrusted, expired };

class LaunchTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    pki::SigningFixtures::shared().trust_ca(root_.path());
    own_image_ = root_ / "own/quillet2.bin";
    pki::write_signed_file(own_image_, "the running program", pki::SigningFixtures::shared().norrvale);
    win::trust::set_own_image_for_testing(own_image_);
  }
  void TearDown() override { win::trust::set_own_image_for_testing({}); }

  // standin-tool at `relative` below the root, signed by `by`; its full path.
  std::filesystem::path tool(const std::filesystem::path& relative, signer by) {
    const auto path = root_.install_tool(relative);
    const auto& fixtures = pki::SigningFixtures::shared();
    switch (by) {
      case signer::none:
        break;
      case signer::product:
        pki::sign_file(path, fixtures.norrvale);
        break;
      case signer::other_publisher:
        pki::sign_file(path, fixtures.other_publisher);
        break;
      case signer::untrusted:
        pki::sign_file(path, fixtures.untrusted);
        break;
      case signer::expired:
        pki::sign_file(path, fixtures.expired);
        break;
    }
    return path;
  }

  // The named event a tool script waits on, held (and set on demand) by the test.
  class release_event {
   public:
    explicit release_event(const std::wstring& name)
        : handle_(win::CreateEventW(nullptr, win::FALSE, win::FALSE, name.c_str())) {}
    ~release_event() {
      if (handle_ != nullptr) win::CloseHandle(handle_);
    }
    release_event(const release_event&) = delete;
    release_event& operator=(const release_event&) = delete;
    void set() const { win::SetEvent(handle_); }

   private:
    win::HANDLE handle_;
  };

  testing_support::LogCapture log_;
  std::filesystem::path own_image_;
};

}  // namespace norv::installer::test

/*
 * Builds a shell link through a chain of COM steps that share the locals of `make_link`: each
 * lambda fills in a pointer, a text or the property value that a later one reads. The chain
 * creates the link object, gives it the target, stores the application id in its property store,
 * and saves it through its persist interface. The first failing step ends the chain, and the
 * cleanup after it runs either way.
 */
#include "platform/make_link.h"

#include <cwchar>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "foundation/filesystem/path.h"
#include "logging/log.h"
#include "platform/co_guard.h"
#include "win/known_folders.h"
#include "win/shell_link.h"
#include "win/text_conversion.h"

namespace norv::util::platform {
namespace {

// Runs the steps in order and stops at the first failing one, which is logged.
bool and_all(std::initializer_list<std::function<win::HRESULT()>> steps) {
  // A step runs only after the one before it succeeded, so it may use an interface pointer or text
  // from an earlier step without testing it for null.
  for (const auto& step : steps) {
    const win::HRESULT hr = step();
    // FAILED looks at the sign of the code, so S_FALSE (1) lets the chain go on while E_FAIL
    // (0x80004005) ends it.
    if (win::FAILED(hr)) {
      NORV_LOG_WARN("Operation failed: 0x%08x\n", static_cast<unsigned>(hr));
      return false;
    }
  }
  return true;
}

// Text in the ANSI code page as wide text; empty (after a logged error) when it does not convert.
std::wstring ACPToUTF16_with_catch(const std::string& text) {
  // MultiByteToWideChar treats a zero length as an error, so empty text returns here without a
  // logged error.
  if (text.empty()) return {};
  try {
    // The first call only measures. The flag makes an invalid byte fail the call, and since the
    // byte count is passed explicitly, the length includes no terminator.
    const int length = win::MultiByteToWideChar(win::CP_ACP, win::MB_ERR_INVALID_CHARS, text.data(),
                                                static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) throw std::runtime_error("MultiByteToWideChar failed for the ANSI text");
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    win::MultiByteToWideChar(win::CP_ACP, win::MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), wide.data(), length);
    return wide;
  } catch (const std::exception& failure) {
    NORV_LOG_ERROR("%s\n", failure.what());
  } catch (...) {
    NORV_LOG_ERROR("%s\n", "Caught unknown exception!");
  }
  return {};
}

// Releases an interface pointer when the call ends.
template <typename T>
struct Released {
  T* pointer = nullptr;
  ~Released() {
    if (pointer) pointer->Release();
  }
};

}  // namespace

bool make_link(const std::string& target, const std::string& link, const std::string& app_id) {
  // Declared before the three holders and so destroyed after them: the interfaces are released
  // while COM is still initialised.
  const co_guard com("util::platform::make_link");
  Released<win::IShellLinkW> shell_link;
  Released<win::IPropertyStore> store;
  Released<win::IPersistFile> file;
  std::wstring wide_app_id, wide_link;
  // Starts as VT_EMPTY so that the PropVariantClear below has nothing to free when the chain ends
  // before the id is stored.
  win::PROPVARIANT value{win::VT_EMPTY, nullptr};

  const bool done = and_all({
      [&] {
        return win::CoCreateInstance(win::CLSID_ShellLink, nullptr, win::CLSCTX_INPROC_SERVER,
                                     win::IID_IShellLinkW, reinterpret_cast<void**>(&shell_link.pointer));
      },
      [&] {
        const norv::filesystem::path target_path(target);
        shell_link.pointer->SetPath(target_path.wstring().c_str());
        shell_link.pointer->SetWorkingDirectory(target_path.parent_path().wstring().c_str());
        return shell_link.pointer->QueryInterface(win::IID_IPropertyStore,
                                                  reinterpret_cast<void**>(&store.pointer));
      },
      [&] {
        wide_app_id = ACPToUTF16_with_catch(app_id);
        return wide_app_id.empty() ? win::E_FAIL : win::S_OK;
      },
      [&] {
        // PropVariantClear frees a VT_LPWSTR with CoTaskMemFree, so the text must come from the
        // COM allocator. The extra element holds the terminator: a 12-character id takes 13.
        auto* copy = static_cast<wchar_t*>(win::CoTaskMemAlloc((wide_app_id.size() + 1) * sizeof(wchar_t)));
        if (copy == nullptr) return win::E_OUTOFMEMORY;
        std::wmemcpy(copy, wide_app_id.c_str(), wide_app_id.size() + 1);
        value = {win::VT_LPWSTR, copy};
        return win::S_OK;
      },
      [&] { return store.pointer->SetValue(win::PKEY_AppUserModel_ID, value); },
      [&] { return store.pointer->Commit(); },
      [&] {
        // The persist interface is asked for after the commit, so the id is already in the link
        // when Save writes it out.
        return shell_link.pointer->QueryInterface(win::IID_IPersistFile,
                                                  reinterpret_cast<void**>(&file.pointer));
      },
      [&] {
        wide_link = ACPToUTF16_with_catch(link);
        return wide_link.empty() ? win::E_FAIL : win::S_OK;
      },
      [&] { return file.pointer->Save(wide_link.c_str(), win::TRUE); },
  });
  win::PropVariantClear(&value);
  return done;
}

}  // namespace norv::util::platform
